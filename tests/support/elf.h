// Reads the parts of an x86-64 ELF file that the tests look at: the symbol
// tables and the symbol versions that the loader checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marlowkest::testing {

class ElfFile {
 public:
  // Reads the file; a file that is not a well-formed 64-bit ELF fails the
  // test and gives an empty one.
  explicit ElfFile(const std::string& path);

  // A version of a library that the loader must find before the program
  // starts (.gnu.version_r), and the undefined symbols that ask for it.
  struct VersionNeed {
    std::string file;     // "libc.so.6"
    std::string version;  // "GLIBC_2.34"
    std::vector<std::string> symbols;
  };
  std::vector<VersionNeed> VersionNeeds() const;

  // The default version of each symbol the file defines for others
  // (.dynsym, .gnu.version, .gnu.version_d): the one that an unversioned
  // lookup such as dlsym finds.
  std::map<std::string, std::string> DefaultVersions() const;

  // The names of the dynamic symbol table (.dynsym), sorted: those the file
  // takes from the libraries it is linked with (weak ones too), and those it
  // defines for others, globally or weakly.
  std::vector<std::string> Imports() const;
  std::vector<std::string> Exports() const;

  // The value of a symbol of the full symbol table (.symtab).
  std::optional<std::uint64_t> SymbolValue(const std::string& name) const;

 private:
  struct Section {
    std::uint32_t type = 0;
    std::uint32_t link = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  struct Symbol {
    std::string name;
    std::uint64_t value = 0;
    std::uint16_t section = 0;
    std::uint8_t binding = 0;   // STB_LOCAL, STB_GLOBAL, STB_WEAK
    std::uint16_t version = 0;  // of a dynamic symbol: the index in .gnu.version
  };

  const Section* find(std::uint32_t type) const;
  // The bytes of `count` records of type T at `offset`, or nothing (and a
  // failure) when they lie outside the file.
  template <class T>
  const T* at(std::uint64_t offset, std::uint64_t count = 1) const;
  std::string text(const Section& strings, std::uint64_t offset) const;
  std::vector<Symbol> symbols(std::uint32_t type) const;
  // Version index -> the name of the version defined there.
  std::map<std::uint16_t, std::string> definedVersions() const;

  std::string path_;
  std::string bytes_;
  std::vector<Section> sections_;
};

}  // namespace marlowkest::testing
