// Times statfs over a comma-separated path list, the kernel work that one
// /storage answer cannot avoid. Prints microseconds per full pass over the
// list on the first line of output, then a readable summary.
//
// Usage: statfs_cost PATHS [ITERATIONS]   (default 200000 passes)
#include <sys/vfs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATHS [ITERATIONS]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> paths;
  {
    const std::string list = argv[1];
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = list.find(',', start);
      paths.push_back(list.substr(start, comma == std::string::npos ? std::string::npos
                                                                    : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  const long iterations = argc > 2 ? std::atol(argv[2]) : 200000;
  if (iterations <= 0) {
    std::fprintf(stderr, "iterations must be positive\n");
    return 2;
  }

  struct statfs st {};
  unsigned long long sink = 0;
  // Warm the dentry cache and the code path.
  for (int i = 0; i < 1000; ++i) {
    for (const std::string& p : paths) {
      if (::statfs(p.c_str(), &st) == 0) sink += st.f_bavail;
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) {
    for (const std::string& p : paths) {
      if (::statfs(p.c_str(), &st) == 0) sink += st.f_bavail;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
  const double perList = us / static_cast<double>(iterations);
  std::printf("%.4f\n", perList);
  std::printf("# %zu path(s), %ld passes, %.4f us per pass, %.4f us per call (sink %llu)\n",
              paths.size(), iterations, perList, perList / static_cast<double>(paths.size()),
              sink & 1ULL);
  return 0;
}
