#include "card_models.h"

#include <cstring>

namespace qpx::pc::video {
namespace {

constexpr VesaMode k640x400{0x100, 640, 400, 640};
constexpr VesaMode k640x480{0x101, 640, 480, 640};

constexpr CardModelInfo kModels[] = {
    {"standard", 64, 2, {k640x400, k640x480}},
    {"only101", 64, 1, {k640x480, {}}},
    {"gran4k", 4, 2, {k640x400, k640x480}},
    // Both of these must be turned down by a driver that expects 64 KB
    // banks in steps of at least 2 KB and 640-byte lines.
    {"gran1k", 1, 2, {k640x400, k640x480}},
    {"pitch1024", 64, 2, {{0x100, 640, 400, 1024}, {0x101, 640, 480, 1024}}},
};

}  // namespace

const CardModelInfo* FindCardModel(const char* name) {
  if (name == nullptr) return nullptr;
  for (const CardModelInfo& m : kModels) {
    if (std::strcmp(m.name, name) == 0) return &m;
  }
  return nullptr;
}

const CardModelInfo& DefaultCardModel() { return kModels[0]; }

}  // namespace qpx::pc::video
