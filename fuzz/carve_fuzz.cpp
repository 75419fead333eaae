// Fuzzes finding and planning: the first input byte chooses DumpData, the
// rest is the capture, held in a buffer of exactly its size so that any read
// past its end is caught. The plan is checked against a plain re-reading of
// the format and against the invariants of the outputs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "BufferedCapture.h"
#include "Parsing.h"

namespace {

using borvane::CarvePlan;

#define CHECK(condition)            \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (0)

// The plan, worked out from the rules with plain loops and nothing shared
// with the carver.
std::optional<CarvePlan> ReferencePlan(std::span<const std::uint8_t> c) {
  const std::uint64_t size = c.size();
  std::uint64_t m = 0;
  while (m + 1 < size && !(c[m] == 'M' && c[m + 1] == 'Z')) ++m;
  if (m + 1 >= size) return std::nullopt;
  auto byte = [&](std::uint64_t offset) -> std::uint32_t { return m + offset < size ? c[m + offset] : 0; };
  auto u16 = [&](std::uint64_t o) { return byte(o) | byte(o + 1) << 8; };
  auto u32 = [&](std::uint64_t o) { return u16(o) | u16(o + 2) << 16; };
  const std::uint64_t lfanew = u32(60);
  std::uint64_t pe = m;
  while (pe + 1 < size && !(c[pe] == 'P' && c[pe + 1] == 'E')) ++pe;
  if (pe + 1 >= size || pe - m != lfanew) return std::nullopt;

  const std::uint64_t file = lfanew + 4, opt = file + 20;
  const std::uint32_t sections = u16(file + 2), optSize = u16(file + 16);
  std::uint32_t headers = 0, cert = 0;
  if (optSize == 224) {
    headers = u32(opt + 60);
    cert = u32(opt + 132);
  } else {
    const std::uint32_t magic = optSize >= 2 ? u16(opt) : 0;
    const std::uint64_t certAt = magic == 0x20B ? 148 : 132;
    if (optSize >= 64) headers = u32(opt + 60);
    if (optSize >= certAt + 4) cert = u32(opt + certAt);
  }
  std::uint32_t length = headers + cert;
  for (std::uint32_t i = 0; i < sections; ++i) length += u32(opt + optSize + 40u * i + 16);
  const std::uint64_t image = std::min<std::uint64_t>(length, size - m);
  return CarvePlan{m, image, size - m - image};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool dumpData = (data[0] & 1) != 0;
  const std::size_t length = size - 1;
  const auto exact = std::make_unique<std::uint8_t[]>(length);
  if (length > 0) std::memcpy(exact.get(), data + 1, length);
  const std::span<const std::uint8_t> capture(exact.get(), length);

  const std::optional<CarvePlan> plan = borvane::PlanCarve(borvane::MemoryCapture(capture));
  CHECK(plan == ReferencePlan(capture));
  CHECK(plan == borvane::PlanCarve(borvane::test::BufferedCapture(capture)));
  if (!plan) return 0;

  // The parts are the whole capture, in order, and the image starts at its "MZ".
  const auto parts = borvane::PlanOutputs(*plan, "x", dumpData);
  CHECK(parts.size() == (dumpData ? 3u : 1u));
  CHECK(parts[0].Name == "x.pe");
  const auto& pe = parts[0];
  CHECK(pe.Offset + pe.Length <= length);
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(pe.Length, 2); ++i)
    CHECK(capture[pe.Offset + i] == "MZ"[i]);
  if (dumpData) {
    const auto& pre = parts[1];
    const auto& post = parts[2];
    CHECK(pre.Name == "x.pre" && post.Name == "x.post");
    CHECK(pre.Offset == 0 && pre.Length == pe.Offset);
    CHECK(post.Offset == pe.Offset + pe.Length && post.Offset + post.Length == length);
  }
  // There is a "PE" at e_lfanew.
  std::uint32_t lfanew = 0;
  for (int i = 3; i >= 0; --i) {
    const std::uint64_t at = plan->ImageStart + 60 + static_cast<std::uint64_t>(i);
    lfanew = lfanew << 8 | (at < length ? capture[at] : 0u);
  }
  const std::uint64_t signature = plan->ImageStart + lfanew;
  CHECK(signature + 1 < length && capture[signature] == 'P' && capture[signature + 1] == 'E');
  return 0;
}
