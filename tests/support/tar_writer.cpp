/*
 * Lays out tar blocks byte by byte and compresses the result through zlib functions looked up at
 * run time. Tar puts the records for an overlong name or link name ahead of the entry's own
 * header, then appends the data padded to whole blocks. Both kinds of header come from TarHeader,
 * which fills a block of NULs at fixed offsets and works out the checksum last, over the finished
 * fields. GzipMembers calls Gzip once per piece.
 */
#include "support/tar_writer.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "libs/dynlib.h"

namespace marlowkest::testing {
namespace {

struct Deflate {
  decltype(&deflateInit2_) init;
  decltype(&deflate) run;
  decltype(&deflateEnd) end;
};

const Deflate& deflateApi() {
  // Set up once, on the first call; if a lookup throws, the static stays unset and the next call
  // tries again.
  static const Deflate api = [] {
    auto library = libs::Library::Open("libz.so.1");
    if (!library) throw std::runtime_error(library.error().message);
    auto init = library->Symbol<decltype(&deflateInit2_)>("deflateInit2_");
    auto run = library->Symbol<decltype(&deflate)>("deflate");
    auto end = library->Symbol<decltype(&deflateEnd)>("deflateEnd");
    if (!init || !run || !end) throw std::runtime_error("zlib: deflate symbols missing");
    return Deflate{*init, *run, *end};
  }();
  return api;
}

// Replaces as many bytes as it inserts, so the block keeps its 512 bytes; text shorter than the
// field leaves the NULs after it.
void putField(std::string& block, size_t offset, size_t width, std::string_view text) {
  block.replace(offset, std::min(width, text.size()), text.substr(0, width));
}

// Octal digits filling the field but its last byte, which stays NUL.
void putOctal(std::string& block, size_t offset, size_t width, uint64_t value) {
  std::string digits(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && value > 0; value /= 8) {
    digits[i] = static_cast<char>('0' + value % 8);
  }
  // Digits left over mean the value is too large: an 8-byte field holds up to 07777777, a 12-byte
  // one up to 8589934591.
  if (value > 0) throw std::invalid_argument("tar field overflow");
  putField(block, offset, width - 1, digits);
}

std::string padded(std::string_view data) {
  std::string out(data);
  // The outer % 512 keeps full blocks unpadded: 513 bytes gain 511, while 512 or 0 gain none.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

// "<length> <key>=<value>\n", the length counting the whole record.
std::string paxRecord(std::string_view key, std::string_view value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  // The length counts its own digits, so it is searched upwards. For the key "path" and a 101-byte
  // value, body is 108; 109 and 110 fail because three digits make 111, and 111 fits.
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

std::string TarHeader(std::string_view name, char type_flag, uint64_t size,
                      std::string_view link_name, bool gnu_magic, std::string_view prefix) {
  std::string block(512, '\0');
  putField(block, 0, 100, name);
  putOctal(block, 100, 8, type_flag == '5' ? 0755 : 0644);
  putOctal(block, 108, 8, 1000);
  putOctal(block, 116, 8, 1000);
  putOctal(block, 124, 12, size);
  putOctal(block, 136, 12, 1700000000);
  block[156] = type_flag;
  putField(block, 157, 100, link_name);
  if (gnu_magic) {
    putField(block, 257, 8, std::string_view("ustar  \0", 8));
  } else {
    // The literal is split because "\000" would be read as one octal escape, and the explicit 8
    // keeps the view from ending at the NUL.
    putField(block, 257, 8,
             std::string_view("ustar\0"
                              "00",
                              8));
  }
  putField(block, 265, 32, "tester");
  putField(block, 297, 32, "tester");
  putField(block, 345, 155, prefix);
  // The checksum is defined over the header with its own field as spaces, so these go in before
  // the sum.
  block.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::string checksum(7, '0');
  for (size_t i = 6; i-- > 0; sum /= 8) checksum[i] = static_cast<char>('0' + sum % 8);
  checksum[6] = '\0';  // "%06o\0 " as most writers do; byte 155 stays a space
  block.replace(148, 7, checksum);
  return block;
}

std::string Tar(const std::vector<TarEntry>& entries, bool end_marker) {
  std::string out;
  for (const TarEntry& entry : entries) {
    // An override changes only the number in the entry's header; the body below is still the whole
    // of data.
    const uint64_t size = entry.size_field.value_or(entry.data.size());
    std::string name = entry.name;
    std::string link = entry.link_name;
    std::string prefix;
    const bool long_name = name.size() > 100;
    const bool long_link = link.size() > 100;
    bool gnu_magic = false;
    if (long_name || long_link) {
      switch (entry.long_names) {
        case LongNames::kPax: {
          std::string records;
          if (long_name) records += paxRecord("path", name);
          if (long_link) records += paxRecord("linkpath", link);
          // At most the last 50 bytes, so that "PaxHeaders/" plus the tail is 61 bytes and fits
          // the name field.
          const size_t tail = std::min<size_t>(name.size(), 50);
          out += TarHeader("PaxHeaders/" + name.substr(name.size() - tail), 'x', records.size());
          out += padded(records);
          break;
        }
        case LongNames::kGnu:
          gnu_magic = true;
          if (long_link) {
            out += TarHeader("././@LongLink", 'K', link.size() + 1, {}, true);
            out += padded(link + '\0');
          }
          if (long_name) {
            out += TarHeader("././@LongLink", 'L', name.size() + 1, {}, true);
            out += padded(name + '\0');
          }
          break;
        case LongNames::kUstarPrefix: {
          // A slash at index 155 or lower keeps the prefix within its 155 bytes. A 200-byte name
          // with that slash at 120 gives a 120-byte prefix and a 79-byte name; the slash itself is
          // not stored.
          size_t cut = name.rfind('/', 155);
          if (!long_name || cut == std::string::npos || name.size() - cut - 1 > 100) {
            throw std::invalid_argument("name does not split into ustar prefix and name");
          }
          prefix = name.substr(0, cut);
          name = name.substr(cut + 1);
          break;
        }
      }
    }
    out += TarHeader(name, entry.type_flag, size, link, gnu_magic, prefix);
    out += padded(entry.data);
  }
  if (end_marker) out.append(1024, '\0');
  return out;
}

std::string Gzip(std::string_view data, int level) {
  const Deflate& api = deflateApi();
  z_stream z{};
  // deflateInit2 is a macro over this function, so version and struct size are passed by hand;
  // adding 16 to the window bits selects the gzip wrapper.
  if (api.init(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
               static_cast<int>(sizeof(z))) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    char chunk[16384];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof(chunk);
    rc = api.run(&z, Z_FINISH);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(chunk, sizeof(chunk) - z.avail_out);
  } while (rc != Z_STREAM_END);
  api.end(&z);
  return out;
}

std::string GzipMembers(std::string_view data, const std::vector<size_t>& cuts) {
  std::string out;
  size_t start = 0;
  for (size_t cut : cuts) {
    // Equal cuts pass and give an empty member: 10 bytes cut at {4, 4} become members of 4, 0 and
    // 6 bytes.
    if (cut < start || cut > data.size()) throw std::invalid_argument("bad gzip member cut");
    out += Gzip(data.substr(start, cut - start));
    start = cut;
  }
  out += Gzip(data.substr(start));
  return out;
}

}  // namespace marlowkest::testing
