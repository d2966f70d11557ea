// Aging: a conference changed one message at a time, run after run, as a board that sets the
// received flag each time a message is read does all day. On each volume that shares extents,
// N runs of `zapmark /M:m /F:R /S:1` at random messages, one after another, each timed (with
// an untimed syncfs before it); the extent count of the pointer file as it goes. Then, paired
// in a shuffled order each round, the same runs on the aged file, on a fresh copy of the same
// content (cp --reflink=never) and the clone limit (zapmark_clone_limit) on the aged file. The
// figures go to OUT/aging.csv, each run's time to OUT/aging_runs.csv and a plot to
// OUT/aging.svg.
//
//   zapmark_aging --zapmark PATH --clone-limit PATH --out DIR --volume NAME=DIR [...]
//                 [--size MiB] [--runs N] [--rounds R]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "msgbase/block_buffer.h"

namespace {

namespace fs = std::filesystem;
using bench::Median;
using bench::Spawn;

struct Settings {
  std::string zapmark;
  std::string cloneLimit;
  fs::path out;
  std::vector<std::pair<std::string, fs::path>> volumes;
  long sizeMiB = 256;
  int runs = 2000;
  int rounds = 30;
};

struct Aged {
  std::string volume;
  std::uint64_t blocks = 0;
  std::vector<double> runMilliseconds;         // the N runs, in order
  std::vector<std::pair<int, long>> extents;   // after run n, the pointer file's extents
  double start = 0;                            // median of the first runs
  double end = 0;                              // median of the last runs
  double aged = 0, fresh = 0, cloneLimit = 0;  // the paired rounds
  long freshExtents = 0;
};

// The pass's blocks over a file of this many records.
std::uint64_t PassBlocks(std::uint64_t records) {
  if (records <= msgbase::kFirstBlockRecords) {
    return 1;
  }
  return 1 + (records - msgbase::kFirstBlockRecords + msgbase::kBlockRecords - 1) /
                 msgbase::kBlockRecords;
}

Aged AgeOn(const Settings& settings, const std::string& name, const fs::path& directory) {
  Aged result;
  result.volume = name;
  fs::path base = directory / "zapmark-aging";
  fs::remove_all(base);
  fs::path aged = base / "aged";
  fs::path fresh = base / "fresh";
  fs::create_directories(aged / "MWORK");
  fs::create_directories(fresh / "MWORK");
  fs::path pointer = aged / "MWORK" / "M0001.PTR";
  bench::WritePointerFile(pointer, settings.sizeMiB, bench::Unset::kRandom);
  std::vector<std::int32_t> numbers = bench::MessageNumbers(pointer);
  result.blocks = PassBlocks(numbers.size());
  std::mt19937 random(static_cast<unsigned>(settings.sizeMiB));
  auto pick = [&] { return random() % numbers.size(); };
  auto zap = [&](const fs::path& board, std::size_t record) {
    bench::SettleFileSystem(board);
    return Spawn({settings.zapmark, "/D:" + board.string(), "/C:1",
                  "/M:" + std::to_string(numbers[record]), "/F:R", "/S:1"},
                 {0, 6})
        .milliseconds;
  };

  // 1. N runs, one after another, on the same file.
  zap(aged, pick());  // the first run leaves the backup that every later run deletes
  result.extents.emplace_back(0, bench::ExtentsOf(pointer));
  int every = std::max(1, settings.runs / 50);
  for (int n = 1; n <= settings.runs; ++n) {
    result.runMilliseconds.push_back(zap(aged, pick()));
    if (n % every == 0 || n == settings.runs) {
      result.extents.emplace_back(n, bench::ExtentsOf(pointer));
    }
  }
  auto window = static_cast<std::size_t>(std::clamp(settings.runs / 10, 1, 200));
  result.start = Median(
      {result.runMilliseconds.begin(), result.runMilliseconds.begin() + static_cast<long>(window)});
  result.end = Median(
      {result.runMilliseconds.end() - static_cast<long>(window), result.runMilliseconds.end()});

  // 2. The aged file against a fresh copy of its content and against the clone limit.
  fs::path freshPointer = fresh / "MWORK" / "M0001.PTR";
  Spawn({"/bin/cp", "--reflink=never", pointer.string(), freshPointer.string()}, {0});
  zap(fresh, pick());
  result.freshExtents = bench::ExtentsOf(freshPointer);
  fs::path limitOut = base / "clone-limit.out";
  std::vector<double> agedTimes, freshTimes, limitTimes;
  for (int round = 0; round < settings.rounds; ++round) {
    std::vector<char> order = {'a', 'f', 'g'};
    std::shuffle(order.begin(), order.end(), random);
    for (char contender : order) {
      std::size_t record = pick();
      if (contender == 'a') {
        agedTimes.push_back(zap(aged, record));
      } else if (contender == 'f') {
        freshTimes.push_back(zap(fresh, record));
      } else {
        bench::SettleFileSystem(base);
        limitTimes.push_back(Spawn({settings.cloneLimit, pointer.string(), limitOut.string(),
                                    std::to_string(record)},
                                   {0})
                                 .milliseconds);
      }
    }
  }
  result.aged = Median(agedTimes);
  result.fresh = Median(freshTimes);
  result.cloneLimit = Median(limitTimes);
  fs::remove_all(base);
  return result;
}

// A panel per volume: each run's time, as the median of a sliding window, against the run's
// number, with the fresh file's and the clone limit's medians as dashed lines.
void WritePlot(const fs::path& path, const std::vector<Aged>& results) {
  const double width = 460, height = 260, left = 60, top = 40, plotW = 370, plotH = 170;
  std::ofstream svg(path);
  svg << "<svg xmlns='http://www.w3.org/2000/svg' width='"
      << width * static_cast<double>(results.size()) << "' height='" << height
      << "' font-family='sans-serif' font-size='11'>\n"
      << "<rect width='100%' height='100%' fill='white'/>\n";
  for (std::size_t p = 0; p < results.size(); ++p) {
    const Aged& r = results[p];
    double x0 = static_cast<double>(p) * width + left;
    const std::vector<double>& t = r.runMilliseconds;
    std::vector<double> smooth;
    const std::size_t half = 10;
    for (std::size_t i = 0; i < t.size(); ++i) {
      std::size_t a = i > half ? i - half : 0;
      std::size_t b = std::min(t.size(), i + half + 1);
      smooth.push_back(
          Median({t.begin() + static_cast<long>(a), t.begin() + static_cast<long>(b)}));
    }
    double top_ms =
        std::max({*std::max_element(smooth.begin(), smooth.end()), r.fresh, r.cloneLimit}) * 1.2;
    auto x = [&](double n) { return x0 + plotW * n / static_cast<double>(t.size()); };
    auto y = [&](double ms) { return top + plotH * (1 - ms / top_ms); };
    svg << "<text x='" << x0 << "' y='20' font-size='13'>" << r.volume << ": " << t.size()
        << " runs on one message, " << r.extents.back().second << " extents (" << r.blocks
        << " blocks)</text>\n";
    svg << "<line x1='" << x0 << "' y1='" << top + plotH << "' x2='" << x0 + plotW << "' y2='"
        << top + plotH << "' stroke='black'/>\n<line x1='" << x0 << "' y1='" << top << "' x2='"
        << x0 << "' y2='" << top + plotH << "' stroke='black'/>\n";
    for (int tick = 0; tick <= 4; ++tick) {
      double ms = top_ms * tick / 4;
      svg << "<text x='" << x0 - 6 << "' y='" << y(ms) + 4 << "' text-anchor='end'>" << std::fixed
          << std::setprecision(1) << ms << "</text>\n";
    }
    svg << "<text x='" << x0 - 45 << "' y='" << top - 8 << "'>ms per run</text>\n"
        << "<text x='" << x0 + plotW << "' y='" << top + plotH + 28
        << "' text-anchor='end'>run number (sliding median of 21)</text>\n"
        << "<text x='" << x0 << "' y='" << top + plotH + 16 << "'>0</text>\n"
        << "<text x='" << x0 + plotW << "' y='" << top + plotH + 16 << "' text-anchor='end'>"
        << t.size() << "</text>\n";
    svg << "<polyline fill='none' stroke='#1f77b4' points='";
    for (std::size_t i = 0; i < smooth.size(); ++i) {
      svg << x(static_cast<double>(i)) << "," << y(smooth[i]) << " ";
    }
    svg << "'/>\n";
    struct Line {
      double ms;
      const char* label;
      const char* color;
    };
    for (const Line& line :
         {Line{r.fresh, "fresh file", "#2ca02c"}, Line{r.cloneLimit, "clone limit", "#d62728"}}) {
      svg << "<line x1='" << x0 << "' y1='" << y(line.ms) << "' x2='" << x0 + plotW << "' y2='"
          << y(line.ms) << "' stroke='" << line.color << "' stroke-dasharray='5,4'/>\n"
          << "<text x='" << x0 + plotW - 4 << "' y='" << y(line.ms) - 4
          << "' text-anchor='end' fill='" << line.color << "'>" << line.label << " "
          << std::setprecision(1) << line.ms << " ms</text>\n";
    }
  }
  svg << "</svg>\n";
}

Settings ReadSettings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    std::string value = argv[i + 1];
    if (option == "--zapmark") {
      settings.zapmark = value;
    } else if (option == "--clone-limit") {
      settings.cloneLimit = value;
    } else if (option == "--out") {
      settings.out = value;
    } else if (option == "--volume") {
      std::size_t at = value.find('=');
      settings.volumes.emplace_back(value.substr(0, at), value.substr(at + 1));
    } else if (option == "--size") {
      settings.sizeMiB = std::stol(value);
    } else if (option == "--runs") {
      settings.runs = std::stoi(value);
    } else if (option == "--rounds") {
      settings.rounds = std::stoi(value);
    } else {
      throw std::runtime_error("unknown option " + option);
    }
  }
  if (settings.zapmark.empty() || settings.cloneLimit.empty() || settings.out.empty()) {
    throw std::runtime_error(
        "usage: zapmark_aging --zapmark PATH --clone-limit PATH --out DIR --volume NAME=DIR "
        "[--size MiB] [--runs N] [--rounds R]");
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Settings settings = ReadSettings(argc, argv);
    std::vector<Aged> results;
    bool failed = false;
    for (const auto& [name, directory] : settings.volumes) {
      if (!bench::ClonesIn(directory)) {
        std::cout << "aging: " << name << " shares no extents; left out\n";
        continue;
      }
      results.push_back(AgeOn(settings, name, directory));
    }
    fs::create_directories(settings.out);
    std::ofstream summary(settings.out / "aging.csv");
    std::ofstream runs(settings.out / "aging_runs.csv");
    summary << "volume,size_mib,runs,blocks,extents_fresh,extents_after,start_ms,end_ms,aged_ms,"
               "fresh_ms,clone_limit_ms\n";
    runs << "volume,run,ms,extents\n";
    std::cout << std::fixed << std::setprecision(2);
    for (const Aged& r : results) {
      long extents = r.extents.back().second;
      summary << r.volume << "," << settings.sizeMiB << "," << settings.runs << "," << r.blocks
              << "," << r.freshExtents << "," << extents << "," << r.start << "," << r.end << ","
              << r.aged << "," << r.fresh << "," << r.cloneLimit << "\n";
      auto checkpoint = r.extents.begin();
      for (std::size_t n = 0; n < r.runMilliseconds.size(); ++n) {
        while (checkpoint != r.extents.end() && checkpoint->first < static_cast<int>(n + 1)) {
          ++checkpoint;
        }
        bool at = checkpoint != r.extents.end() && checkpoint->first == static_cast<int>(n + 1);
        runs << r.volume << "," << n + 1 << "," << r.runMilliseconds[n] << ","
             << (at ? std::to_string(checkpoint->second) : "") << "\n";
      }
      std::cout << "aging: " << r.volume << ", " << settings.sizeMiB << " MiB, " << settings.runs
                << " runs on one message: a run took " << r.start << " ms at the start, " << r.end
                << " ms at the end; paired: aged " << r.aged << " ms, fresh " << r.fresh
                << " ms (aged/fresh " << r.aged / r.fresh << "), clone limit " << r.cloneLimit
                << " ms; extents " << extents << " for " << r.blocks << " blocks ("
                << static_cast<double>(extents) / static_cast<double>(r.blocks)
                << " a block; a fresh copy has " << r.freshExtents << ")\n";
      auto blocks = static_cast<double>(r.blocks);
      std::cout << "  goals: extents <= 1.1 x blocks "
                << (static_cast<double>(extents) <= 1.1 * blocks ? "met" : "NOT MET")
                << "; aged run <= 1.2 x fresh " << (r.aged <= 1.2 * r.fresh ? "met" : "NOT MET")
                << "\n";
      // Twice as many extents as blocks is no longer noise: runs write less than a block.
      if (static_cast<double>(extents) > 2 * blocks) {
        std::cout << "aging: " << r.volume << " gathers extents run by run\n";
        failed = true;
      }
    }
    if (!results.empty()) {
      WritePlot(settings.out / "aging.svg", results);
    }
    return failed ? 1 : 0;
  } catch (const std::exception& error) {
    std::cerr << "zapmark_aging: " << error.what() << "\n";
    return 1;
  }
}
