// Scans a folder and prints what the index costs in memory: resident-set growth per entry
// (the figure that counts, buffers plus allocator overhead) and the peak during the scan.
//   scan_memory DIR [THREADS]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "index/scan.h"
#include "measure.h"

namespace {

using zelvo::bench::status_kb;

}  // namespace

// Readings come in pairs around the scan: resident set and heap use are taken before it and again
// after it, and the printed growth is the difference. The skip names go into the rules before the
// first reading, so their memory isn't charged to the index, and idx has to stay alive until the
// last reading.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: scan_memory DIR [THREADS]\n");
        return 2;
    }
    int threads = argc > 2 ? std::atoi(argv[2]) : zelvo::index::scan_threads(false);
    zelvo::index::ScanRules rules;
    for (auto n : {"node_modules", "__pycache__", "$RECYCLE.BIN", "System Volume Information", "Backups.backupdb"})
        rules.skip_names.insert(n);
    long before = status_kb("VmRSS:");
    size_t heap_before = mallinfo2().uordblks;
    auto t0 = std::chrono::steady_clock::now();
    auto idx = zelvo::index::full_scan(argv[1], rules, threads, {});
    // Lies inside the timed and measured span, so both the seconds and the memory include the map.
    idx.rebuild_map();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Hands free heap pages back to the kernel, so scratch memory the scan has released doesn't
    // count as index. The peak read below is a high-water mark, which trimming can't lower.
    malloc_trim(0);
    long after = status_kb("VmRSS:");
    long peak = status_kb("VmHWM:");
    size_t n = idx.entries.size();
    size_t heap = mallinfo2().uordblks - heap_before;
    // Capacities, not sizes, so slack at the end of the buffers is counted too.
    size_t buffers = idx.names.capacity() + idx.lower.capacity() + idx.entries.capacity() * sizeof(idx.entries[0]);
    std::printf("entries %zu, folders %zu, scan %.3f s with %d threads\n", n, idx.dir_path.size(), secs, threads);
    // The readings are in kB: a growth of 51,200 over 1,000,000 entries prints as 50.0 MB and 52.4
    // bytes/entry.
    std::printf("index RSS growth %.1f MB = %.1f bytes/entry (flat buffers %.1f bytes/entry)\n",
                (after - before) / 1024.0, (after - before) * 1024.0 / double(n), double(buffers) / double(n));
    size_t dirs = idx.dir_path.text.size() + idx.dir_lower.text.size();
    std::printf("heap in use %.1f bytes/entry (main arena)\n", double(heap) / n);
    std::printf("names %.1f + lower %.1f + entries %zu + folder path text %.1f bytes/entry\n", double(idx.names.size()) / n,
                double(idx.lower.size()) / n, sizeof(idx.entries[0]), double(dirs) / n);
    std::printf("peak RSS during scan %.1f MB = %.2fx the final index\n", (peak - before) / 1024.0,
                double(peak - before) / double(after - before));
    return 0;
}
