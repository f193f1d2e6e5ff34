// Country lookups in a real GeoLite2-Country database: our reader against
// libmaxminddb, on the same pseudo-random addresses, each reading the same
// three values. Ours runs twice: as a single lookup queries (from the top
// of the tree) and with the prefix tables a filter of many lookups builds.
// Prints the ratio of their times per lookup at the end.
//   MARLOWKEST_SAMPLE_DB=path/GeoLite2-Country.mmdb mmdb_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mmdb/reader.h"

namespace {

using marlowkest::mmdb::IpAddress;
using marlowkest::mmdb::Reader;

// Two sets of addresses: 1024, whose paths stay in the caches, and 65536,
// whose deeper tree nodes mostly come from memory.
constexpr std::size_t kAddresses = 1 << 16;

// Kept small so that the samples take little of the caches from the tree.
struct Sample {
  IpAddress address;
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } socket{};
};

struct Setup {
  std::string path;
  std::optional<Reader> reader;
  std::optional<Reader> tabled;  // with prefix tables
  MMDB_s peer{};
  std::vector<Sample> v4;
  std::vector<Sample> v6;
};

Setup* setup = nullptr;

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

bool peerFinds(const Sample& s) {
  int error = 0;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(&setup->peer, reinterpret_cast<const sockaddr*>(&s.socket), &error);
  return error == MMDB_SUCCESS && result.found_entry;
}

// Random IPv4 addresses, most of which the database holds; IPv6 addresses
// from the regional registries' big blocks (2400::/12, 2600::/12, ...),
// kept only where the database has a record so that they measure lookups
// rather than early misses.
std::vector<Sample> makeSamples(bool v4) {
  std::uint64_t state = v4 ? 4 : 6;
  std::vector<Sample> samples;
  samples.reserve(kAddresses);
  while (samples.size() < kAddresses) {
    Sample s;
    const std::uint64_t high = splitmix(state);
    const std::uint64_t low = splitmix(state);
    s.address.v4 = v4;
    for (int i = 0; i < 8; ++i) {
      s.address.bytes[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
      s.address.bytes[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
    if (v4) {
      s.socket.v4.sin_family = AF_INET;
      std::memcpy(&s.socket.v4.sin_addr, s.address.bytes.data(), 4);
      samples.push_back(s);
      continue;
    }
    static constexpr std::uint8_t kBlocks[] = {0x24, 0x26, 0x28, 0x2a, 0x2c};
    s.address.bytes[0] = kBlocks[s.address.bytes[0] % 5];
    s.address.bytes[1] &= 0x0f;
    s.socket.v6.sin6_family = AF_INET6;
    std::memcpy(&s.socket.v6.sin6_addr, s.address.bytes.data(), 16);
    if (peerFinds(s)) samples.push_back(s);
  }
  return samples;
}

struct Answer {
  std::string code, name;
  bool proxy = false;
  bool operator==(const Answer&) const = default;
};

Answer ours(const Reader& reader, const Sample& s) {
  auto record = reader.Country(s.address);
  if (!record) return {"error: " + record.error().message, "", false};
  return {std::string(record->iso_code), std::string(record->name_en), record->is_anonymous_proxy};
}

Answer peers(const Sample& s) {
  int error = 0;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(&setup->peer, reinterpret_cast<const sockaddr*>(&s.socket), &error);
  Answer answer;
  if (error != MMDB_SUCCESS || !result.found_entry) return answer;
  MMDB_entry_data_s data;
  if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS &&
      data.has_data) {
    answer.code.assign(data.utf8_string, data.data_size);
  }
  if (MMDB_get_value(&result.entry, &data, "country", "names", "en", nullptr) == MMDB_SUCCESS &&
      data.has_data) {
    answer.name.assign(data.utf8_string, data.data_size);
  }
  if (MMDB_get_value(&result.entry, &data, "traits", "is_anonymous_proxy", nullptr) ==
          MMDB_SUCCESS &&
      data.has_data) {
    answer.proxy = data.boolean;
  }
  return answer;
}

// Both readers must give the same answers, or the timings compare
// different work.
void crossCheck(const std::vector<Sample>& samples, const char* family) {
  std::size_t found = 0;
  for (const Sample& s : samples) {
    const Answer a = ours(*setup->reader, s);
    const Answer b = peers(s);
    if (!(a == b) || !(ours(*setup->tabled, s) == a)) {
      std::fprintf(stderr,
                   "%s lookups differ: ours %s/%s, libmaxminddb %s/%s, or ours with tables\n",
                   family, a.code.c_str(), a.name.c_str(), b.code.c_str(), b.name.c_str());
      std::exit(1);
    }
    if (!a.code.empty()) ++found;
  }
  std::fprintf(stderr, "%s: %zu addresses, %zu with a country, same answers from both\n", family,
               samples.size(), found);
}

void ourLookups(benchmark::State& state, const Reader& reader, const std::vector<Sample>& samples) {
  const auto mask = static_cast<std::size_t>(state.range(0)) - 1;
  std::size_t i = 0;
  for (auto _ : state) {
    const Sample& s = samples[i++ & mask];
    auto record = reader.Country(s.address);
    if (!record) std::abort();
    benchmark::DoNotOptimize(record->iso_code.data());
    benchmark::DoNotOptimize(record->iso_code.size());
    benchmark::DoNotOptimize(record->name_en.data());
    benchmark::DoNotOptimize(record->name_en.size());
    benchmark::DoNotOptimize(record->is_anonymous_proxy);
  }
}

void peerLookups(benchmark::State& state, const std::vector<Sample>& samples) {
  const auto mask = static_cast<std::size_t>(state.range(0)) - 1;
  std::size_t i = 0;
  MMDB_entry_data_s data;
  for (auto _ : state) {
    const Sample& s = samples[i++ & mask];
    int error = 0;
    MMDB_lookup_result_s result =
        MMDB_lookup_sockaddr(&setup->peer, reinterpret_cast<const sockaddr*>(&s.socket), &error);
    if (error != MMDB_SUCCESS) std::abort();
    if (result.found_entry) {
      MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr);
      benchmark::DoNotOptimize(data);
      MMDB_get_value(&result.entry, &data, "country", "names", "en", nullptr);
      benchmark::DoNotOptimize(data);
      MMDB_get_value(&result.entry, &data, "traits", "is_anonymous_proxy", nullptr);
      benchmark::DoNotOptimize(data);
    }
  }
}

void BM_Ours_IPv4(benchmark::State& state) { ourLookups(state, *setup->reader, setup->v4); }
void BM_OursPrefixTables_IPv4(benchmark::State& state) {
  ourLookups(state, *setup->tabled, setup->v4);
}
void BM_Libmaxminddb_IPv4(benchmark::State& state) { peerLookups(state, setup->v4); }
void BM_Ours_IPv6(benchmark::State& state) { ourLookups(state, *setup->reader, setup->v6); }
void BM_OursPrefixTables_IPv6(benchmark::State& state) {
  ourLookups(state, *setup->tabled, setup->v6);
}
void BM_Libmaxminddb_IPv6(benchmark::State& state) { peerLookups(state, setup->v6); }

BENCHMARK(BM_Ours_IPv4)->Arg(1024)->Arg(kAddresses);
BENCHMARK(BM_OursPrefixTables_IPv4)->Arg(1024)->Arg(kAddresses);
BENCHMARK(BM_Libmaxminddb_IPv4)->Arg(1024)->Arg(kAddresses);
BENCHMARK(BM_Ours_IPv6)->Arg(1024)->Arg(kAddresses);
BENCHMARK(BM_OursPrefixTables_IPv6)->Arg(1024)->Arg(kAddresses);
BENCHMARK(BM_Libmaxminddb_IPv6)->Arg(1024)->Arg(kAddresses);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median of each benchmark; else its one run.
      if (run.run_type == Run::RT_Iteration && times_.count(run.run_name.str()) == 0) {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const auto& [name, time] : times_) {
      for (const std::string prefix : {"BM_Ours_", "BM_OursPrefixTables_"}) {
        if (name.compare(0, prefix.size(), prefix) != 0 || time <= 0) continue;
        const std::string set = name.substr(prefix.size());  // "IPv4/1024"
        auto peer = times_.find("BM_Libmaxminddb_" + set);
        if (peer == times_.end()) continue;
        std::printf("%s addresses: libmaxminddb takes %.2fx the time of ours%s per lookup\n",
                    set.c_str(), peer->second / time,
                    prefix == "BM_Ours_" ? "" : " with prefix tables");
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Other work on the machine changes the timings from one second to the
  // next: by default, repetitions of the benchmarks are interleaved at
  // random and their medians compared. Options given override these.
  std::vector<char*> args = {argv[0]};
  static char kDefaults[][48] = {
      "--benchmark_repetitions=10", "--benchmark_enable_random_interleaving=true",
      "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"};
  for (char* option : kDefaults) args.push_back(option);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  Setup s;
  setup = &s;
  const char* path = std::getenv("MARLOWKEST_SAMPLE_DB");
  s.path = path != nullptr && *path != '\0' ? path : MARLOWKEST_SAMPLE_DEFAULT;
  auto reader = Reader::Open(s.path);
  if (!reader) {
    std::fprintf(stderr, "%s (set MARLOWKEST_SAMPLE_DB to a GeoLite2-Country.mmdb)\n",
                 reader.error().message.c_str());
    return 1;
  }
  s.reader.emplace(std::move(*reader));
  auto tabled = Reader::Open(s.path);
  if (!tabled) return 1;
  s.tabled.emplace(std::move(*tabled));
  s.tabled->BuildPrefixTables();
  if (int status = MMDB_open(s.path.c_str(), MMDB_MODE_MMAP, &s.peer); status != MMDB_SUCCESS) {
    std::fprintf(stderr, "libmaxminddb: %s\n", MMDB_strerror(status));
    return 1;
  }
  s.v4 = makeSamples(true);
  // (the IPv6 samples are chosen with the peer, which must be open first)
  s.v6 = makeSamples(false);
  crossCheck(s.v4, "IPv4");
  crossCheck(s.v6, "IPv6");

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  MMDB_close(&s.peer);
  return 0;
}
