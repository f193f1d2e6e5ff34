/*
 * Reads the section table of a 64-bit ELF file and answers questions about its symbols and their
 * versions. The constructor loads the file and records its sections; each query then finds a
 * section by type, follows its link to a string table and decodes the entries through at() and
 * text(). Damage is reported as a Google Test failure, not an exception, and the query returns
 * what it has, so a file rejected by the constructor answers as if it had no symbols.
 */
#include "support/elf.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/process.h"

namespace marlowkest::testing {

ElfFile::ElfFile(const std::string& path) : path_(path), bytes_(ReadFile(path)) {
  const auto* header = at<Elf64_Ehdr>(0);
  // The null test must come first, as the others read the header. The entry size must match
  // because the section headers are indexed below as an array of Elf64_Shdr.
  if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr)) {
    ADD_FAILURE() << path << ": not a 64-bit ELF file";
    return;
  }
  const auto* headers = at<Elf64_Shdr>(header->e_shoff, header->e_shnum);
  if (headers == nullptr) return;
  for (std::uint16_t i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr& h = headers[i];
    // Zeroed data takes no room in the file.
    const std::uint64_t size = h.sh_type == SHT_NOBITS ? 0 : h.sh_size;
    // Every header is kept, in file order, so a position in sections_ is the ELF section index and
    // a link can be used as a subscript.
    sections_.push_back({h.sh_type, h.sh_link, h.sh_offset, size});
  }
}

template <class T>
const T* ElfFile::at(std::uint64_t offset, std::uint64_t count) const {
  // Dividing the room left avoids an overflow in count * sizeof(T). With 100 bytes left and
  // 24-byte entries, 100 / 24 is 4, so a count of 5 is refused. Testing the offset first keeps the
  // subtraction from wrapping.
  if (offset > bytes_.size() || count > (bytes_.size() - offset) / sizeof(T)) {
    ADD_FAILURE() << path_ << ": a table at " << offset << " runs past the end of the file";
    return nullptr;
  }
  return reinterpret_cast<const T*>(bytes_.data() + offset);
}

// Gives the first section of the type, or null, which callers treat as nothing to list.
const ElfFile::Section* ElfFile::find(std::uint32_t type) const {
  for (const Section& section : sections_) {
    if (section.type == type) return &section;
  }
  return nullptr;
}

std::string ElfFile::text(const Section& strings, std::uint64_t offset) const {
  if (offset >= strings.size || strings.offset + strings.size > bytes_.size()) {
    ADD_FAILURE() << path_ << ": a name outside its string table";
    return "";
  }
  const char* start = bytes_.data() + strings.offset + offset;
  // strnlen stops at the table's end if the name has no terminator.
  return std::string(start, strnlen(start, strings.size - offset));
}

std::vector<ElfFile::Symbol> ElfFile::symbols(std::uint32_t type) const {
  std::vector<Symbol> result;
  const Section* table = find(type);
  if (table == nullptr || table->link >= sections_.size()) return result;
  const Section& strings = sections_[table->link];
  const std::uint64_t count = table->size / sizeof(Elf64_Sym);
  const auto* entries = at<Elf64_Sym>(table->offset, count);
  if (entries == nullptr) return result;
  // The dynamic symbols' versions, one for each symbol.
  const Section* versym = type == SHT_DYNSYM ? find(SHT_GNU_versym) : nullptr;
  // Entry i belongs to symbol i, so the symbol count is also this table's length. Without the
  // table, versions read as 0.
  const auto* versions = versym != nullptr ? at<Elf64_Half>(versym->offset, count) : nullptr;
  for (std::uint64_t i = 0; i < count; ++i) {
    result.push_back({text(strings, entries[i].st_name), entries[i].st_value, entries[i].st_shndx,
                      static_cast<std::uint8_t>(ELF64_ST_BIND(entries[i].st_info)),
                      versions != nullptr ? versions[i] : std::uint16_t{0}});
  }
  return result;
}

// Walks two nested lists: an entry for each library, and under it one for each version needed from
// that library. The vn_aux, vn_next and vna_next values are byte distances from the entry holding
// them, and a next of 0 ends its list.
std::vector<ElfFile::VersionNeed> ElfFile::VersionNeeds() const {
  std::vector<VersionNeed> needs;
  const Section* section = find(SHT_GNU_verneed);
  if (section == nullptr || section->link >= sections_.size()) return needs;
  const Section& strings = sections_[section->link];
  std::map<std::uint16_t, std::size_t> by_index;  // version index -> needs[]
  std::uint64_t offset = section->offset;
  for (;;) {
    const auto* need = at<Elf64_Verneed>(offset);
    if (need == nullptr) return needs;
    const std::string file = text(strings, need->vn_file);
    std::uint64_t aux_offset = offset + need->vn_aux;
    for (std::uint16_t i = 0; i < need->vn_cnt; ++i) {
      const auto* aux = at<Elf64_Vernaux>(aux_offset);
      if (aux == nullptr) return needs;
      // Taken before the push_back, so it is the new element's position. A position stays right
      // when the vector grows and moves its elements; a pointer would not.
      by_index[aux->vna_other] = needs.size();
      needs.push_back({file, text(strings, aux->vna_name), {}});
      if (aux->vna_next == 0) break;
      aux_offset += aux->vna_next;
    }
    if (need->vn_next == 0) break;
    offset += need->vn_next;
  }
  // Which undefined symbols ask for each.
  for (const Symbol& symbol : symbols(SHT_DYNSYM)) {
    // The mask drops the hidden bit, so 0x8003 looks up version 3.
    const auto found = by_index.find(symbol.version & 0x7fff);
    if (symbol.section == SHN_UNDEF && found != by_index.end()) {
      needs[found->second].symbols.push_back(symbol.name);
    }
  }
  return needs;
}

// Maps each version index the file defines to its name, for DefaultVersions to look symbols up in.
std::map<std::uint16_t, std::string> ElfFile::definedVersions() const {
  std::map<std::uint16_t, std::string> names;
  const Section* section = find(SHT_GNU_verdef);
  if (section == nullptr || section->link >= sections_.size()) return names;
  const Section& strings = sections_[section->link];
  std::uint64_t offset = section->offset;
  for (;;) {
    const auto* definition = at<Elf64_Verdef>(offset);
    if (definition == nullptr) return names;
    // The first name is the version's own; the others are its parents.
    const auto* aux = at<Elf64_Verdaux>(offset + definition->vd_aux);
    if (aux == nullptr) return names;
    names[definition->vd_ndx] = text(strings, aux->vda_name);
    if (definition->vd_next == 0) break;
    offset += definition->vd_next;
  }
  return names;
}

// A name may be in the table once for each of its versions. Skipping the hidden ones leaves the
// default: 0x8002 is passed over, while 3 takes the name of version 3.
std::map<std::string, std::string> ElfFile::DefaultVersions() const {
  std::map<std::string, std::string> versions;
  const std::map<std::uint16_t, std::string> names = definedVersions();
  for (const Symbol& symbol : symbols(SHT_DYNSYM)) {
    // A set high bit marks a version that only a versioned lookup finds.
    if (symbol.section == SHN_UNDEF || (symbol.version & 0x8000) != 0) continue;
    const auto name = names.find(symbol.version);
    if (name != names.end()) versions[symbol.name] = name->second;
  }
  return versions;
}

std::vector<std::string> ElfFile::Imports() const {
  std::vector<std::string> names;
  for (const Symbol& symbol : symbols(SHT_DYNSYM)) {
    // The table starts with a null entry.
    if (symbol.section == SHN_UNDEF && !symbol.name.empty()) names.push_back(symbol.name);
  }
  // Sorted so that the result does not depend on the table's order; repeated names stay.
  std::ranges::sort(names);
  return names;
}

std::vector<std::string> ElfFile::Exports() const {
  std::vector<std::string> names;
  for (const Symbol& symbol : symbols(SHT_DYNSYM)) {
    // Weak symbols count as exports along with global ones.
    if (symbol.section != SHN_UNDEF && symbol.binding != STB_LOCAL) names.push_back(symbol.name);
  }
  std::ranges::sort(names);
  return names;
}

// Searches the full symbol table, not the dynamic one, so a stripped file gives nullopt. That
// differs from a symbol whose value is 0.
std::optional<std::uint64_t> ElfFile::SymbolValue(const std::string& name) const {
  for (const Symbol& symbol : symbols(SHT_SYMTAB)) {
    if (symbol.name == name && symbol.section != SHN_UNDEF) return symbol.value;
  }
  return std::nullopt;
}

}  // namespace marlowkest::testing
