// How the deployment spreads its work over threads (bench/run.sh, "critical
// path"):
//
//   qv6_deploy_threads IMAGE ROOT ROUNDS THREADS...
//
// Deploys the payload of the finished program IMAGE below ROOT (emptied
// before every run) with copyFiles, once per THREADS count in each of ROUNDS
// rounds, and prints for each count the medians of the wall time, of the CPU
// time of all threads and of the CPU time of the busiest thread: the
// critical path, which bounds the wall time on a machine with at least as
// many free cores as threads. A sampling thread reads every thread's run
// time (/proc/self/task/*/schedstat) each millisecond, so a thread's last
// millisecond may be missed.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "archive/payload_archive.h"
#include "deploy/copy_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Run time in nanoseconds of every thread of the process but `skip`.
void sampleThreads(std::map<long, std::uint64_t>& seen, long skip) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const long tid = std::strtol(task.path().filename().c_str(), nullptr, 10);
    if (tid == skip) continue;
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) seen[tid] = std::max(seen[tid], ns);
  }
}

struct Figures {
  double wall = 0;
  double cpu = 0;
  double longest = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fmt::print(stderr, "usage: qv6_deploy_threads IMAGE ROOT ROUNDS THREADS...\n");
    return 2;
  }
  auto fd = qv6::openFile(argv[1], O_RDONLY);
  if (!fd) return fmt::print(stderr, "{}\n", fd.error().text()), 1;
  auto tree = qv6::openPayloadArchive(std::make_shared<const qv6::UniqueFd>(std::move(*fd)));
  if (!tree) return fmt::print(stderr, "{}\n", tree.error().text()), 1;
  auto payload = (*tree)->sub("data/linux_amd64");
  if (!payload) return fmt::print(stderr, "{}\n", payload.error().text()), 1;
  const std::string root = argv[2];
  const int rounds = std::atoi(argv[3]);
  std::vector<unsigned> counts;
  for (int i = 4; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));

  std::map<unsigned, std::vector<Figures>> runs;
  std::string nowhere;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms the caches and is not counted
    for (unsigned threads : counts) {
      fs::remove_all(root);
      fs::create_directories(root + "/bin");
      fs::create_directories(root + "/data");
      const long self = syscall(SYS_gettid);
      std::map<long, std::uint64_t> before;
      sampleThreads(before, -1);
      std::atomic<bool> stop{false};
      std::map<long, std::uint64_t> seen;
      std::thread sampler([&] {
        const long me = syscall(SYS_gettid);
        while (!stop.load()) {
          sampleThreads(seen, me);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sampleThreads(seen, me);
      });
      const auto start = Clock::now();
      qv6::DeployOptions options{.root = root,
                                 .bars = qv6::BarOutput{.now = [] { return qv6::BarOutput::Clock::time_point(); },
                                                        .columns = [] { return 80; },
                                                        .write = [&nowhere](std::string_view) {}},
                                 .threads = threads};
      qv6::Error err = qv6::copyFiles(**payload, false, options);
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      stop = true;
      sampler.join();
      if (err) return fmt::print(stderr, "deploy: {}\n", err.text()), 1;
      Figures f{.wall = wall};
      for (const auto& [tid, ns] : seen) {
        const std::uint64_t base = tid == self ? before[tid] : 0;
        const double s = static_cast<double>(ns - std::min(ns, base)) / 1e9;
        f.cpu += s;
        f.longest = std::max(f.longest, s);
      }
      if (round > 0) runs[threads].push_back(f);
    }
  }
  fs::remove_all(root);
  fmt::print("{:>8} {:>10} {:>12} {:>16}\n", "threads", "wall", "cpu (all)", "busiest thread");
  for (unsigned threads : counts) {
    std::vector<double> wall, cpu, longest;
    for (const Figures& f : runs[threads]) {
      wall.push_back(f.wall);
      cpu.push_back(f.cpu);
      longest.push_back(f.longest);
    }
    fmt::print("{:>8} {:>8.3f} s {:>10.3f} s {:>14.3f} s\n", threads, median(wall), median(cpu), median(longest));
  }
  return 0;
}
