// Writes the seed corpus of lines_fuzz into the directory given: two bytes
// that choose the reads, then a stream of lines as a log gives them, with
// CRLF ends, blanks, NUL bytes and lines at and past the length limit.
#include <string>

#include "corpus.h"

void marlowkest::fuzz::WriteSeeds(SeedWriter& seeds) {
  const std::string seed_texts[] = {
      std::string("\x01\x00", 2) + "8.8.8.8\n2001:db8::1\n\n  81.2.69.142\t\r\nlocalhost",
      std::string("\x07\x10", 2) + std::string(1024, 'a') + "\n" + std::string(1025, 'b') +
          "\nnext\r\n",
      std::string("\xff\xff", 2) + std::string(3000, 'c') + "\n\n" + std::string("x\0y\n", 4),
      std::string("\x00\x01", 2) + "\r\n\r\n \t \n" + std::string(70000, 'd'),
  };
  for (const std::string& seed : seed_texts) seeds.WriteNext(seed);
}
