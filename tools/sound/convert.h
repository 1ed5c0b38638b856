// Reading a sound file and turning it into the engine's sample format:
// 8-bit unsigned mono at 11,025 samples a second.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qpxsnd {

constexpr int kRate = 11025;

// Decodes `path` (any format libsndfile reads), mixes it down to mono and
// resamples it to kRate. False with a reason in *error.
bool ReadMono(const std::string& path, std::vector<float>* samples, std::string* error);
// Rounds to 8-bit unsigned (128 = silence), clipping at full scale.
std::vector<std::uint8_t> ToUnsigned8(const std::vector<float>& samples);
// Writes bytes to `path` whole or not at all: beside it first, then renamed.
bool WriteWhole(const std::string& path, const void* data, std::size_t size, std::string* error);

}  // namespace qpxsnd
