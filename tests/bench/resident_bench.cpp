// Resident pack reload: the MB/s at which a cached pack of 64 MiB (four
// disc files of 16 MiB) is read, every blob hashed and each file's extent
// checked against the disc, as a prepare with unchanged inputs does. The
// first prepare builds the pack and is not timed; the pack file is then in
// the host's page cache, so the figure is the checks', not the disk's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/cdrom/resident.h"
#include "tests/runtime/cdrom/resident_doubles.h"

namespace {

constexpr double k_pack_bytes = 64.0 * 1024 * 1024;

void resident_reload_64mib(benchmark::State& state)
{
    namespace fs = std::filesystem;
    const fs::path cache = fs::absolute("bench/resident_cache");
    fs::remove_all(cache);
    setenv("PSX_RESIDENT_CACHE", cache.c_str(), 1);
    resident_doubles::state().fingerprint = "bench plan";
    if (cdrom_init(KV_RESIDENT_BENCH_DISC) != 1) {
        state.SkipWithError("the bench disc does not mount");
        return;
    }
    const std::vector<PSXResidentFileSpec> files = {
        {"F1.DAT", 0, nullptr}, {"F2.DAT", 0, nullptr}, {"F3.DAT", 0, nullptr}, {"F4.DAT", 0, nullptr}};
    PSXResidentSpec spec{};
    spec.struct_size = sizeof spec;
    spec.title = "Bench";
    spec.format = "bench";
    spec.files = files.data();
    spec.file_count = uint32_t(files.size());
    const PSXResidentPack* built = psx_resident_prepare(&spec);
    if (!built || built->data.size() != size_t(k_pack_bytes)) {
        state.SkipWithError("the pack was not built");
        return;
    }
    const uint64_t verified_before = resident_doubles::counter("resident.verified");
    for (auto _ : state)
        benchmark::DoNotOptimize(psx_resident_prepare(&spec));
    if (resident_doubles::counter("resident.verified") - verified_before != uint64_t(state.iterations()))
        state.SkipWithError("a reload was not verified");
    state.counters["MB/s"] =
        benchmark::Counter(double(state.iterations()) * k_pack_bytes / 1e6, benchmark::Counter::kIsRate);
    fs::remove_all(cache);
}
BENCHMARK(resident_reload_64mib)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
