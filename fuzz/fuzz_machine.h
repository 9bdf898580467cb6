// A test machine for fuzz targets that reach the disks through the platform layer: sparse disk
// images in a fresh folder under /tmp, a system folder as C:, every wait instant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace fuzzmachine {

// Builds the machine with one disk of each size (bytes) and points DUPLORA_MACHINE at it;
// answers its folder, which is removed when the program exits (or, after a crash, by the next
// run). Aborts when it cannot be built.
std::filesystem::path Make(const char *name, const std::vector<uint64_t> &diskBytes);

// The image of disk `disk` of the machine in `root`.
std::filesystem::path Image(const std::filesystem::path &root, int disk);

// Zeroes the image (keeping its size), then writes up to `maxHead` bytes of `data` at its start.
void WriteHead(const std::filesystem::path &image, const uint8_t *data, size_t size,
               size_t maxHead);

} // namespace fuzzmachine
