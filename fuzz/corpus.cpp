/*
 * Turns seeds into files and failures into the exit status: a failed write is remembered, and the
 * later seeds are still tried.
 */
#include "corpus.h"

#include <cstdio>
#include <fstream>

namespace marlowkest::fuzz {

void SeedWriter::Write(const std::string& name, std::string_view bytes) {
  const std::string path = dir_ + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also sees late write errors.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write the seed %s\n", path.c_str());
    failed_ = true;
  }
}

}  // namespace marlowkest::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  marlowkest::fuzz::SeedWriter seeds(argv[1]);
  marlowkest::fuzz::WriteSeeds(seeds);
  return seeds.failed() ? 1 : 0;
}
