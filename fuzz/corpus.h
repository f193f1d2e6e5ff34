// What the seed corpus programs (<name>_corpus DIR, which fuzz/run calls)
// share: corpus.cpp's main checks the command line and hands WriteSeeds a
// SeedWriter for the directory; each program defines WriteSeeds.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace marlowkest::fuzz {

class SeedWriter {
 public:
  explicit SeedWriter(std::string dir) : dir_(std::move(dir)) {}

  // Writes `bytes` as the file `name` of the directory. A seed that cannot
  // be written is reported on standard error and fails the program, so
  // that no fuzzing starts from half a corpus unnoticed.
  void Write(const std::string& name, std::string_view bytes);
  // Writes `bytes` as the next of seed-0, seed-1, ...
  void WriteNext(std::string_view bytes) { Write("seed-" + std::to_string(next_++), bytes); }

  bool failed() const { return failed_; }

 private:
  std::string dir_;
  int next_ = 0;
  bool failed_ = false;
};

void WriteSeeds(SeedWriter& seeds);

}  // namespace marlowkest::fuzz
