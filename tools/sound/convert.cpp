/*
 * Turns a sound file into 8-bit samples and puts bytes on disk. ReadMono decodes block by block,
 * averages the channels and resamples only if the rate differs from kRate; ToUnsigned8 takes the
 * floats it yields, and WriteWhole stores a finished buffer. The two that can fail return false
 * and leave the reason in *error.
 */
#include "convert.h"

#include <fcntl.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qpxsnd {

bool ReadMono(const std::string& path, std::vector<float>* out, std::string* error) {
  SF_INFO info = {};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    *error = path + ": " + sf_strerror(nullptr);
    return false;
  }
  if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
    sf_close(f);
    *error = path + ": not a sound file it can read";
    return false;
  }
  std::vector<float> mono;
  std::vector<float> block(4096 * std::size_t(info.channels));
  for (;;) {
    const sf_count_t n = sf_readf_float(f, block.data(), 4096);
    if (n <= 0) break;
    for (sf_count_t i = 0; i < n; ++i) {
      double sum = 0;
      for (int c = 0; c < info.channels; ++c) sum += block[std::size_t(i) * info.channels + c];
      mono.push_back(float(sum / info.channels));
    }
  }
  // A failed read ends the loop just as the end of the file does, so the error state tells them
  // apart. It must be fetched before sf_close frees the handle.
  const int err = sf_error(f);
  sf_close(f);
  if (err != SF_ERR_NO_ERROR) {
    *error = path + ": " + sf_error_number(err);
    return false;
  }
  if (mono.empty()) {
    *error = path + ": holds no sound";
    return false;
  }
  if (info.samplerate == kRate) {
    *out = std::move(mono);
    return true;
  }
  const double ratio = double(kRate) / info.samplerate;
  // Room for the rounded-up length plus 16 spare frames: 44,100 frames at 44,100 Hz get 11,025 +
  // 16. The resize after the conversion keeps only the frames produced.
  out->assign(std::size_t(std::ceil(double(mono.size()) * ratio)) + 16, 0.0f);
  SRC_DATA d = {};
  d.data_in = mono.data();
  d.input_frames = long(mono.size());
  d.data_out = out->data();
  d.output_frames = long(out->size());
  d.src_ratio = ratio;
  const int r = src_simple(&d, SRC_SINC_BEST_QUALITY, 1);
  if (r != 0) {
    *error = path + ": resampling failed: " + src_strerror(r);
    return false;
  }
  out->resize(std::size_t(d.output_frames_gen));
  if (out->empty()) {
    *error = path + ": too short to resample";
    return false;
  }
  return true;
}

std::vector<std::uint8_t> ToUnsigned8(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // -1.0 becomes 1, 0 becomes 128 and 1.0 becomes 255; the clamp matters only for input beyond
    // that range.
    long v = std::lround(double(samples[i]) * 127.0) + 128;
    bytes[i] = std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  return bytes;
}

bool WriteWhole(const std::string& given, const void* data, std::size_t size, std::string* error) {
  // A link is followed, so the file it names is the one replaced; an
  // existing file keeps its permissions.
  std::string path = given;
  mode_t mode = 0644;
  struct stat st;
  if (::stat(given.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    if (char* real = ::realpath(given.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  // In the same directory as the target, because rename cannot cross file systems; the process id
  // keeps concurrent runs apart.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, 0600);
  if (fd < 0) {
    *error = tmp + ": " + std::strerror(errno);
    return false;
  }
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  bool ok = true;
  while (left) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= std::size_t(n);
  }
  // The umask can cut down a mode given to open but not one given to fchmod, so the file gets
  // exactly this mode.
  if (ok && ::fchmod(fd, mode) != 0) ok = false;
  // The data is flushed before the rename, so the final name is not switched to bytes still
  // waiting in memory.
  if (ok && ::fsync(fd) != 0) ok = false;
  const int saved = errno;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    *error = path + ": " + std::strerror(errno ? errno : saved);
    std::remove(tmp.c_str());
  }
  return ok;
}

}  // namespace qpxsnd
