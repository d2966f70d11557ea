// The whole-program benchmark: zapmark against the cost of copying the pointer file and
// against a record-at-a-time pass, on generated pointer files of several sizes.
//
// For each size, after one untimed round that warms the page cache, every repetition runs
// the four contenders in turn, interleaved so that a slow spell of the machine falls on all
// of them, in a shuffled order:
//   a  zapmark /M:0, every record changed
//   b  zapmark with one message near the start of the file
//   c  the copy limit: cp --reflink=never of the pointer file, then sync -f of the copy
//   d  the record-at-a-time baseline, one read and one write system call per record
// c and d write over their output of the repetition before, which costs them what deleting
// the previous backup costs zapmark: the old file's blocks and cached pages are let go.
// It prints the medians, the ratios a/c, b/c and d/a and zapmark's peak resident memory,
// and writes them to OUT/compare.csv and a plot of time per MiB to OUT/compare.svg.
//
//   zapmark_compare --zapmark PATH --baseline PATH --out DIR [--sizes 16,256,1024]
//                   [--reps 5] [--scratch DIR]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "msgbase/pointer_record.h"

namespace {

namespace fs = std::filesystem;
using msgbase::kRecordSize;

struct Settings {
  std::string zapmark;
  std::string baseline;
  fs::path out;
  fs::path scratch = fs::temp_directory_path();
  std::vector<long> sizesMiB{16, 256, 1024};
  int repetitions = 5;
};

struct ChildRun {
  double milliseconds = 0;
  long peakKiB = 0;
};

// Runs a program to its end; its wall time and peak resident memory.
ChildRun Spawn(const std::vector<std::string>& command, std::initializer_list<int> goodStatuses) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  // fork, not posix_spawn: a child that shares this process's memory until it starts the
  // program is charged this process's peak memory as its own.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);  // the contenders' console text
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    throw std::runtime_error("cannot start " + command[0]);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    throw std::runtime_error("wait4 failed for " + command[0]);
  }
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || std::find(goodStatuses.begin(), goodStatuses.end(),
                                      WEXITSTATUS(status)) == goodStatuses.end()) {
    throw std::runtime_error(command[0] + " ended with status " + std::to_string(status));
  }
  return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

// Random pass-through bytes, random flag values 0 and 1, message numbers ascending with gaps.
// Returns the message number of record 100, the single message of contender b.
std::int32_t WritePointerFile(const fs::path& path, long sizeMiB) {
  std::mt19937_64 random(static_cast<std::uint64_t>(sizeMiB));
  std::uint64_t records = static_cast<std::uint64_t>(sizeMiB) * 1024 * 1024 / kRecordSize;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::byte> block;
  std::int32_t number = 0;
  std::int32_t single = 0;
  for (std::uint64_t i = 0; i < records; ++i) {
    std::array<std::byte, kRecordSize> record{};
    for (std::size_t at = 0; at < kRecordSize; at += 8) {
      std::uint64_t bits = random();
      for (std::size_t b = 0; b < 8 && at + b < kRecordSize; ++b) {
        record[at + b] = static_cast<std::byte>(bits >> (8 * b));
      }
    }
    msgbase::MessagePointerRecord view(record);
    for (char letter : {'P', 'E', 'D', 'R', 'N'}) {
      view.setFlag(*msgbase::FlagFieldOffset(letter), static_cast<std::int16_t>(random() & 1));
    }
    number += 1 + (random() % 8 == 0 ? static_cast<std::int32_t>(random() % 5) : 0);
    for (std::size_t b = 0; b < 4; ++b) {
      record[msgbase::kMessageNumberOffset + b] =
          static_cast<std::byte>(static_cast<std::uint32_t>(number) >> (8 * b));
    }
    if (i == 100) {
      single = number;
    }
    block.insert(block.end(), record.begin(), record.end());
    if (block.size() >= (1U << 20) || i + 1 == records) {
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
  return single;
}

void SettleFileSystem(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) {
    throw std::runtime_error("cannot sync the file system of " + directory.string());
  }
  ::close(fd);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

constexpr std::array<char, 4> kContenders = {'a', 'b', 'c', 'd'};
const std::map<char, std::string> kLabels = {
    {'a', "a: zapmark /M:0"},
    {'b', "b: zapmark, one message"},
    {'c', "c: cp + sync (copy limit)"},
    {'d', "d: record at a time"},
};

struct SizeResult {
  long sizeMiB = 0;
  std::map<char, std::vector<double>> times;
  std::map<char, long> peakKiB;
  std::vector<double> syncTimes;  // the sync -f part of c: the flush every contender pays
  double median(char contender) const { return Median(times.at(contender)); }
};

SizeResult MeasureSize(const Settings& settings, long sizeMiB) {
  fs::path root = settings.scratch / ("zapmark-compare-" + std::to_string(sizeMiB));
  fs::remove_all(root);
  fs::create_directories(root / "MWORK");
  fs::path pointer = root / "MWORK" / "M0001.PTR";
  std::int32_t single = WritePointerFile(pointer, sizeMiB);
  std::string copy = (root / "copy").string();
  std::string baselineOut = (root / "baseline").string();

  std::vector<double> syncTimes;
  auto run = [&](char contender) -> ChildRun {
    switch (contender) {
      case 'a':
        return Spawn({settings.zapmark, "/D:" + root.string(), "/C:1", "/M:0", "/F:P", "/S:2"},
                     {0, 6});
      case 'b':
        return Spawn({settings.zapmark, "/D:" + root.string(), "/C:1",
                      "/M:" + std::to_string(single), "/F:P", "/S:2"},
                     {0, 6});
      case 'c': {
        ChildRun cp = Spawn({"/bin/cp", "--reflink=never", pointer.string(), copy}, {0});
        ChildRun sync = Spawn({"/bin/sync", "-f", copy}, {0});
        syncTimes.push_back(sync.milliseconds);
        return {cp.milliseconds + sync.milliseconds, std::max(cp.peakKiB, sync.peakKiB)};
      }
      default:
        return Spawn({settings.baseline, pointer.string(), baselineOut, "P", "2"}, {0});
    }
  };

  SizeResult result;
  result.sizeMiB = sizeMiB;
  std::mt19937 shuffler(static_cast<unsigned>(sizeMiB));
  for (char contender : kContenders) {
    static_cast<void>(run(contender));  // warms the page cache and makes the first backup
  }
  syncTimes.clear();
  for (int rep = 0; rep < settings.repetitions; ++rep) {
    // A fresh order each repetition, so that no contender always follows the same one; and
    // the file system settles before each run (an untimed syncfs), so that what one leaves
    // behind (a journal to commit, freed blocks to discard) is not charged to the next.
    std::array<char, 4> order = kContenders;
    std::shuffle(order.begin(), order.end(), shuffler);
    for (char contender : order) {
      SettleFileSystem(root);
      ChildRun child = run(contender);
      result.times[contender].push_back(child.milliseconds);
      result.peakKiB[contender] = std::max(result.peakKiB[contender], child.peakKiB);
    }
    std::cerr << "  " << sizeMiB << " MiB: repetition " << rep + 1 << " of " << settings.repetitions
              << "\n";
  }
  result.syncTimes = syncTimes;
  fs::remove_all(root);
  return result;
}

std::string Fixed(double value, int decimals) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(decimals);
  text << value;
  return text.str();
}

void WriteCsv(const fs::path& path, const std::vector<SizeResult>& results) {
  std::ofstream csv(path);
  csv << "size_mib,contender,median_ms,ms_per_mib,min_ms,max_ms,peak_rss_kib\n";
  for (const SizeResult& r : results) {
    for (char contender : kContenders) {
      const std::vector<double>& times = r.times.at(contender);
      double median = r.median(contender);
      csv << r.sizeMiB << "," << contender << "," << Fixed(median, 1) << ","
          << Fixed(median / static_cast<double>(r.sizeMiB), 3) << ","
          << Fixed(*std::min_element(times.begin(), times.end()), 1) << ","
          << Fixed(*std::max_element(times.begin(), times.end()), 1) << ","
          << r.peakKiB.at(contender) << "\n";
    }
    double sync = Median(r.syncTimes);
    csv << r.sizeMiB << ",c_sync," << Fixed(sync, 1) << ","
        << Fixed(sync / static_cast<double>(r.sizeMiB), 3) << ","
        << Fixed(*std::min_element(r.syncTimes.begin(), r.syncTimes.end()), 1) << ","
        << Fixed(*std::max_element(r.syncTimes.begin(), r.syncTimes.end()), 1) << ",\n";
  }
}

// Time per MiB against file size, both axes logarithmic.
void WriteSvg(const fs::path& path, const std::vector<SizeResult>& results) {
  const double width = 720;
  const double height = 400;
  const double left = 70;
  const double right = 230;
  const double top = 30;
  const double bottom = 50;
  double minX = std::log10(static_cast<double>(results.front().sizeMiB));
  double maxX = std::log10(static_cast<double>(results.back().sizeMiB));
  if (maxX - minX < 0.5) {
    maxX = minX + 0.5;
  }
  double lowest = 1e300;
  double highest = 0;
  for (const SizeResult& r : results) {
    for (char contender : kContenders) {
      double perMiB = r.median(contender) / static_cast<double>(r.sizeMiB);
      lowest = std::min(lowest, perMiB);
      highest = std::max(highest, perMiB);
    }
  }
  double minY = std::floor(std::log10(lowest));
  double maxY = std::ceil(std::log10(highest));
  if (maxY <= minY) {
    maxY = minY + 1;
  }
  auto x = [&](double sizeMiB) {
    return left + (std::log10(sizeMiB) - minX) / (maxX - minX) * (width - left - right);
  };
  auto y = [&](double perMiB) {
    return height - bottom - (std::log10(perMiB) - minY) / (maxY - minY) * (height - top - bottom);
  };
  const std::map<char, std::string> colours = {
      {'a', "#1f77b4"}, {'b', "#2ca02c"}, {'c', "#7f7f7f"}, {'d', "#d62728"}};

  std::ofstream svg(path);
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << left << "\" y=\"18\" font-size=\"14\">ZAPMARK: time per MiB of pointer "
      << "file (median, warm cache)</text>\n";
  for (int power = static_cast<int>(minY); power <= static_cast<int>(maxY); ++power) {
    double value = std::pow(10.0, power);
    svg << "<line x1=\"" << left << "\" x2=\"" << width - right << "\" y1=\"" << y(value)
        << "\" y2=\"" << y(value) << "\" stroke=\"#ddd\"/>\n"
        << "<text x=\"" << left - 6 << "\" y=\"" << y(value) + 4 << "\" text-anchor=\"end\">"
        << Fixed(value, power < 0 ? -power : 0) << "</text>\n";
  }
  for (const SizeResult& r : results) {
    double px = x(static_cast<double>(r.sizeMiB));
    svg << "<text x=\"" << px << "\" y=\"" << height - bottom + 18 << "\" text-anchor=\"middle\">"
        << r.sizeMiB << "</text>\n";
  }
  svg << "<text x=\"" << (left + width - right) / 2 << "\" y=\"" << height - 12
      << "\" text-anchor=\"middle\">pointer file size (MiB)</text>\n"
      << "<text transform=\"translate(16," << (top + height - bottom) / 2
      << ") rotate(-90)\" text-anchor=\"middle\">ms per MiB</text>\n"
      << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << width - left - right
      << "\" height=\"" << height - top - bottom << "\" fill=\"none\" stroke=\"black\"/>\n";
  int row = 0;
  for (char contender : kContenders) {
    std::string points;
    for (const SizeResult& r : results) {
      double px = x(static_cast<double>(r.sizeMiB));
      double py = y(r.median(contender) / static_cast<double>(r.sizeMiB));
      points += Fixed(px, 1) + "," + Fixed(py, 1) + " ";
      svg << "<circle cx=\"" << px << "\" cy=\"" << py << "\" r=\"3.5\" fill=\""
          << colours.at(contender) << "\"/>\n";
    }
    svg << "<polyline points=\"" << points << "\" fill=\"none\" stroke=\"" << colours.at(contender)
        << "\" stroke-width=\"2\"/>\n";
    double ly = top + 10 + 20 * row++;
    svg << "<line x1=\"" << width - right + 12 << "\" x2=\"" << width - right + 32 << "\" y1=\""
        << ly << "\" y2=\"" << ly << "\" stroke=\"" << colours.at(contender)
        << "\" stroke-width=\"2\"/>\n<text x=\"" << width - right + 38 << "\" y=\"" << ly + 4
        << "\">" << kLabels.at(contender) << "</text>\n";
  }
  svg << "</svg>\n";
}

void PrintTable(const std::vector<SizeResult>& results, int repetitions) {
  std::cout << "medians of " << repetitions << " repetitions, in ms\n"
            << "  size MiB        a        b        c   c sync        d    a/c    b/c    d/a"
               "  RSS a KiB  RSS b KiB\n";
  for (const SizeResult& r : results) {
    char line[160];
    static_cast<void>(std::snprintf(
        line, sizeof line, "  %8ld %8.1f %8.1f %8.1f %8.1f %8.1f %6.2f %6.2f %6.1f %10ld %10ld\n",
        r.sizeMiB, r.median('a'), r.median('b'), r.median('c'), Median(r.syncTimes), r.median('d'),
        r.median('a') / r.median('c'), r.median('b') / r.median('c'), r.median('d') / r.median('a'),
        r.peakKiB.at('a'), r.peakKiB.at('b')));
    std::cout << line;
  }
}

Settings ReadSettings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--zapmark") {
      settings.zapmark = value;
    } else if (name == "--baseline") {
      settings.baseline = value;
    } else if (name == "--out") {
      settings.out = value;
    } else if (name == "--scratch") {
      settings.scratch = value;
    } else if (name == "--reps") {
      settings.repetitions = std::stoi(value);
    } else if (name == "--sizes") {
      settings.sizesMiB.clear();
      std::istringstream list(value);
      for (std::string size; std::getline(list, size, ',');) {
        settings.sizesMiB.push_back(std::stol(size));
      }
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (argc % 2 == 0 || settings.zapmark.empty() || settings.baseline.empty() ||
      settings.out.empty() || settings.repetitions < 1 || settings.sizesMiB.empty()) {
    throw std::invalid_argument(
        "usage: zapmark_compare --zapmark PATH --baseline PATH --out DIR "
        "[--sizes 16,256,1024] [--reps 5] [--scratch DIR]");
  }
  std::sort(settings.sizesMiB.begin(), settings.sizesMiB.end());
  settings.zapmark = fs::absolute(settings.zapmark).string();
  settings.baseline = fs::absolute(settings.baseline).string();
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Settings settings = ReadSettings(argc, argv);
    std::vector<SizeResult> results;
    for (long size : settings.sizesMiB) {
      results.push_back(MeasureSize(settings, size));
    }
    PrintTable(results, settings.repetitions);
    fs::create_directories(settings.out);
    WriteCsv(settings.out / "compare.csv", results);
    WriteSvg(settings.out / "compare.svg", results);
    std::cout << "wrote " << (settings.out / "compare.csv").string() << " and "
              << (settings.out / "compare.svg").string() << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "zapmark_compare: " << error.what() << "\n";
    return 1;
  }
}
