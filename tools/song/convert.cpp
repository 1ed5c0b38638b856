// The SMF reader and the folding into a song.
//
// Loops and branches in the source become branch records:
//   - marker (or text) "loopStart" / "loopEnd": a global loop with id 1;
//   - the kit's own controllers, kept as they are: 109 v (then 110 count)
//     starts global loop v and 115 v (then 116 count) local loop v at that
//     point; 113 v marks the target of the global branch 114 v (id v+128);
//     120 v the target of the local branch 121 v.
// A global mark gives every channel track a record at that instant (and the
// marking controller, so the delta at the target counts from there); a
// local one only its own channel's track.
#include "convert.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>

namespace qpx::song {
namespace {

struct Ev {
  std::uint64_t tick;  // source tick
  std::uint32_t order;
  std::string bytes;  // a channel message, or a meta: 0xFF type data...
};

struct Reader {
  const std::string& s;
  std::size_t pos = 0;
  bool fail = false;
  std::uint32_t Be(int n) {
    if (pos + std::size_t(n) > s.size()) {
      fail = true;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | std::uint8_t(s[pos++]);
    return v;
  }
  std::uint32_t Var(std::size_t end) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= end) break;
      const std::uint8_t b = std::uint8_t(s[pos++]);
      v = v << 7 | (b & 0x7F);
      if (!(b & 0x80)) return v;
    }
    fail = true;
    return 0;
  }
};

std::string Lower(std::string t) {
  for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// What a track must resend after a jump to a point: its channel's state.
struct ChannelState {
  std::uint8_t program = 0;
  std::map<std::uint8_t, std::uint8_t> controllers;
};

}  // namespace

ConvertResult Convert(const std::string& smf, const ConvertOptions& options) {
  ConvertResult r;
  Reader in{smf};
  if (smf.size() < 14 || smf.compare(0, 4, "MThd") != 0) {
    r.error = "not a Standard MIDI File (no MThd)";
    return r;
  }
  in.pos = 4;
  const std::uint32_t hlen = in.Be(4);
  const std::uint32_t format = in.Be(2);
  const std::uint32_t ntracks = in.Be(2);
  const std::uint32_t division = in.Be(2);
  if (in.fail || hlen < 6) {
    r.error = "damaged header";
    return r;
  }
  if (format > 1) {
    r.error = "format " + std::to_string(format) + " files are not supported (only 0 and 1)";
    return r;
  }
  in.pos = 8 + std::size_t(hlen);

  std::vector<Ev> events;
  std::uint32_t order = 0;
  for (std::uint32_t t = 0; t < ntracks; ++t) {
    if (in.pos + 8 > smf.size()) {
      r.error = "cut short: " + std::to_string(t) + " of " + std::to_string(ntracks) + " tracks";
      return r;
    }
    const bool mtrk = smf.compare(in.pos, 4, "MTrk") == 0;
    in.pos += 4;
    const std::uint32_t len = in.Be(4);
    const std::size_t end = in.pos + len;
    if (end > smf.size()) {
      r.error = "track " + std::to_string(t) + " runs past the end of the file";
      return r;
    }
    if (!mtrk) {  // chunks of other kinds are skipped
      in.pos = end;
      --t;
      continue;
    }
    std::uint64_t tick = 0;
    std::uint8_t running = 0;
    while (in.pos < end && !in.fail) {
      tick += in.Var(end);
      if (in.pos >= end) break;
      std::uint8_t status = std::uint8_t(smf[in.pos]);
      if (status & 0x80) ++in.pos;
      else if (running) status = running;
      else {
        r.error = "track " + std::to_string(t) + ": data byte without a status";
        return r;
      }
      if (status == 0xFF) {
        if (in.pos >= end) break;
        const std::uint8_t type = std::uint8_t(smf[in.pos++]);
        const std::uint32_t n = in.Var(end);
        if (in.pos + n > end) {
          in.fail = true;
          break;
        }
        events.push_back({tick, order++, std::string(1, char(0xFF)) + char(type) + smf.substr(in.pos, n)});
        in.pos += n;
        if (type == 0x2F) break;
      } else if (status == 0xF0 || status == 0xF7) {
        const std::uint32_t n = in.Var(end);
        in.pos += n;  // system exclusive: not carried by songs
        if (r.warnings.empty() || r.warnings.back() != "system exclusive events dropped")
          r.warnings.push_back("system exclusive events dropped");
      } else if (status >= 0xF0) {
        r.error = "track " + std::to_string(t) + ": system message in a file track";
        return r;
      } else {
        running = status;
        const int n = (status & 0xE0) == 0xC0 ? 1 : 2;
        if (in.pos + std::size_t(n) > end) {
          in.fail = true;
          break;
        }
        std::string b(1, char(status));
        b += smf.substr(in.pos, std::size_t(n));
        in.pos += std::size_t(n);
        events.push_back({tick, order++, b});
      }
    }
    if (in.fail) {
      r.error = "track " + std::to_string(t) + " is damaged";
      return r;
    }
    in.pos = end;
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Ev& a, const Ev& b) { return a.tick < b.tick; });

  // The tempo map: source ticks to seconds.
  struct Tempo {
    std::uint64_t tick;
    double seconds;
    double per_tick;
  };
  std::vector<Tempo> map;
  const bool smpte = division & 0x8000;
  if (smpte) {
    const int fps = 256 - int(division >> 8);
    const int sub = int(division & 0xFF);
    if (fps <= 0 || sub == 0) {
      r.error = "damaged time division";
      return r;
    }
    map.push_back({0, 0.0, 1.0 / (double(fps == 29 ? 29.97 : fps) * sub)});
  } else {
    if (division == 0) {
      r.error = "time division 0";
      return r;
    }
    map.push_back({0, 0.0, 0.5 / division});
  }
  bool tempo_changes = false;
  for (const Ev& e : events) {
    if (smpte || e.bytes.size() != 5 || std::uint8_t(e.bytes[0]) != 0xFF || e.bytes[1] != 0x51) continue;
    const std::uint32_t us = std::uint32_t(std::uint8_t(e.bytes[2])) << 16 |
                             std::uint32_t(std::uint8_t(e.bytes[3])) << 8 | std::uint8_t(e.bytes[4]);
    if (!us) continue;
    const Tempo& last = map.back();
    const double at = last.seconds + double(e.tick - last.tick) * last.per_tick;
    const double per = us / 1e6 / division;
    if (e.tick == last.tick) map.back().per_tick = per;
    else map.push_back({e.tick, at, per});
    if (e.tick > 0) tempo_changes = true;
  }
  auto seconds = [&](std::uint64_t tick) {
    auto it = std::upper_bound(map.begin(), map.end(), tick,
                               [](std::uint64_t t, const Tempo& m) { return t < m.tick; });
    const Tempo& m = *(it - 1);
    return m.seconds + double(tick - m.tick) * m.per_tick;
  };

  // The rate: as asked, else the file's own tick rate when it is one and
  // fits the timer, else 120 a second.
  std::uint32_t rate = options.rate;
  if (!rate) {
    rate = 120;
    const double own = 1.0 / map[0].per_tick;
    if (!tempo_changes && own <= 1000 && std::fabs(own - std::round(own)) < 1e-9) rate = std::uint32_t(own);
  }
  if (rate < 1 || rate > 1000) {
    r.error = "the rate must be 1 to 1000 ticks a second";
    return r;
  }
  auto out_tick = [&](std::uint64_t tick) {
    return std::uint32_t(std::llround(seconds(tick) * rate));
  };

  // Channels used, in order: each becomes a track after the conductor.
  int track_of[16];
  std::fill(std::begin(track_of), std::end(track_of), -1);
  std::vector<int> channels;
  for (const Ev& e : events) {
    const std::uint8_t s = std::uint8_t(e.bytes[0]);
    if (s < 0xF0 && track_of[s & 0x0F] < 0) {
      if (channels.size() == 15) {
        r.error = "more than 15 channels are used (track 0 is the conductor)";
        return r;
      }
      track_of[s & 0x0F] = int(channels.size()) + 1;
      channels.push_back(s & 0x0F);
    }
  }
  if (channels.empty()) {
    r.error = "no channel events: nothing to play";
    return r;
  }

  // Each track's timeline of (song tick, bytes), marks included.
  struct Item {
    std::uint32_t tick;
    std::string bytes;
    int branch = -1;  // a branch record starts after this item
    bool late = false;  // after everything else at its tick (loop ends)
  };
  std::vector<std::vector<Item>> items(channels.size() + 1);
  std::vector<std::vector<Branch>> branches(channels.size() + 1);
  std::vector<ChannelState> state(16);
  std::uint32_t last = 0;
  auto mark = [&](int track, std::uint32_t tick, std::uint8_t id, std::uint8_t count,
                  const std::string& marker) {
    const int ch = channels[std::size_t(track - 1)];
    Branch b;
    b.id = id;
    b.program = state[std::size_t(ch)].program;
    b.loop_count = count;
    for (auto& [c, v] : state[std::size_t(ch)].controllers) b.controllers.push_back({c, v});
    branches[std::size_t(track)].push_back(b);
    Item it{tick, marker, int(branches[std::size_t(track)].size()) - 1};
    items[std::size_t(track)].push_back(it);
  };
  auto global_mark = [&](std::uint32_t tick, std::uint8_t id, std::uint8_t count, std::uint8_t ctl,
                         std::uint8_t ctl_value) {
    for (std::size_t k = 0; k < channels.size(); ++k) {
      const std::uint8_t ch = std::uint8_t(channels[k]);
      std::string m = {char(0xB0 | ch), char(ctl), char(ctl_value)};
      if (ctl == 109) m += std::string(1, char(0x80)) + char(0xB0 | ch) + char(110) + char(count);
      mark(int(k) + 1, tick, id, count, m);
    }
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Ev& e = events[i];
    const std::uint32_t t = out_tick(e.tick);
    last = std::max(last, t);
    const std::uint8_t s = std::uint8_t(e.bytes[0]);
    if (s == 0xFF) {
      const std::uint8_t type = std::uint8_t(e.bytes[1]);
      if (type == 0x06 || type == 0x01) {
        const std::string text = Lower(e.bytes.substr(2));
        if (text == "loopstart") global_mark(t, 1, options.loop_count, 109, 1);
        else if (text == "loopend") {
          const std::uint8_t ch = std::uint8_t(channels[0]);
          items[1].push_back({t, std::string{char(0xB0 | ch), char(111), char(1)}, -1, true});
        }
      }
      continue;
    }
    const int ch = s & 0x0F;
    const int track = track_of[ch];
    if ((s & 0xF0) == 0xC0) state[std::size_t(ch)].program = std::uint8_t(e.bytes[1]);
    if ((s & 0xF0) == 0xB0) {
      const std::uint8_t c = std::uint8_t(e.bytes[1]), v = std::uint8_t(e.bytes[2]);
      if (c == 109 || c == 113) {
        // The count comes from the 110 that follows at the same instant.
        std::uint8_t count = 255;
        if (c == 109 && i + 1 < events.size() && events[i + 1].bytes.size() == 3 &&
            std::uint8_t(events[i + 1].bytes[0]) == s && events[i + 1].bytes[1] == 110) {
          count = std::uint8_t(events[i + 1].bytes[2]);
          ++i;
        }
        global_mark(t, c == 109 ? v : std::uint8_t(v + 128), count, c, v);
        continue;
      }
      if (c == 115 || c == 120) {
        std::uint8_t count = 255;
        std::string m = e.bytes;
        if (c == 115 && i + 1 < events.size() && events[i + 1].bytes.size() == 3 &&
            std::uint8_t(events[i + 1].bytes[0]) == s && events[i + 1].bytes[1] == 116) {
          count = std::uint8_t(events[i + 1].bytes[2]);
          m += std::string(1, char(0x80)) + events[i + 1].bytes;
          ++i;
        }
        mark(track, t, v, count, m);
        continue;
      }
      if (c < 103 || c > 121) state[std::size_t(ch)].controllers[c] = v;
    }
    items[std::size_t(track)].push_back({t, e.bytes, -1});
  }

  // Tracks: the conductor, then the channels; every track ends at the last
  // tick, so none is cut off by the rule that drops a lone track 0.
  r.song.ticks_per_second = rate;
  r.song.tracks.resize(channels.size() + 1);
  for (std::size_t k = 0; k <= channels.size(); ++k) {
    Track& tr = r.song.tracks[k];
    if (k == 0) {
      std::copy(std::begin(options.devices), std::end(options.devices), tr.devices);
    } else {
      auto it = options.channel_devices.find(channels[k - 1] + 1);
      if (it != options.channel_devices.end()) {
        for (std::size_t d = 0; d < 5; ++d) tr.devices[d] = d < it->second.size() ? it->second[d] : 0;
      } else {
        std::copy(std::begin(options.devices), std::end(options.devices), tr.devices);
      }
    }
    std::stable_sort(items[k].begin(), items[k].end(), [](const Item& a, const Item& b) {
      return a.tick < b.tick || (a.tick == b.tick && !a.late && b.late);
    });
    std::uint32_t now = 0;
    for (const Item& it : items[k]) {
      tr.events += Delta(it.tick - now);
      now = it.tick;
      // A marker's bytes may hold a second event after its own 0x80 delta.
      tr.events += it.bytes;
      if (it.branch >= 0) branches[k][std::size_t(it.branch)].target = std::uint32_t(tr.events.size());
    }
    tr.events += Delta(last - now) + std::string("\xFF\x2F\x00", 3);
    tr.branches = branches[k];
  }
  r.rate = rate;
  r.ticks = last;
  r.ok = true;
  return r;
}

}  // namespace qpx::song
