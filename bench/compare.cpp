// The whole-program benchmark: zapmark against the cost of copying the pointer file, against
// a record-at-a-time pass and, where the file system shares extents, against the cost of a
// clone, on generated pointer files of several sizes and on each volume named.
//
// For each volume and size, after one untimed round that warms the page cache, every
// repetition runs the contenders in turn, interleaved so that a slow spell of the machine
// falls on all of them, in a shuffled order:
//   a  zapmark /M:0, every record toggled
//   b  zapmark with one message near the start of the file (record 100), toggled
//   e  zapmark /M:0 /S:1 on a file where only the newest 1 % of the records lack the flag
//   h  the same where the 1 % lacking it are spread out, 1 record in 100
//   c  the copy limit: cp --reflink=never of the pointer file, then sync -f of the copy
//   f  where the volume clones: cp --reflink=always, then sync -f
//   g  where the volume clones, the limit of b: a clone, one record written, an fsync
//   d  on the first volume only, the record-at-a-time baseline, one read and one write system
//      call per record
// c, d, f and g write over their output of the repetition before, which costs them what
// deleting the previous backup costs zapmark: the old file's blocks and cached pages are let
// go. Before each e and h the file is put back as it was, untimed. It prints the medians, the
// ratios and zapmark's peak resident memory, and writes them to OUT/compare.csv and a plot of
// time per MiB, a panel for each volume, to OUT/compare.svg.
//
//   zapmark_compare --zapmark PATH --baseline PATH --clone-limit PATH --out DIR
//                   --volume NAME=DIR [--volume NAME=DIR ...] [--sizes 16,256,1024] [--reps 5]
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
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
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "msgbase/pointer_record.h"

namespace {

using bench::ChildRun;
using bench::ClonesIn;
using bench::Median;
using bench::ReadWhole;
using bench::SettleFileSystem;
using bench::Spawn;
using bench::Unset;
using bench::WritePointerFile;

namespace fs = std::filesystem;
using msgbase::kRecordSize;

struct Volume {
  std::string name;  // its file system, as the table and the plot name it
  fs::path directory;
  bool clones = false;  // whether files there can share extents
};

struct Settings {
  std::string zapmark;
  std::string baseline;
  std::string cloneLimit;
  fs::path out;
  std::vector<Volume> volumes;
  std::vector<long> sizesMiB{16, 256, 1024};
  int repetitions = 5;
};

// Every contender, in the order of the table and the plot.
constexpr std::array<char, 8> kContenders = {'a', 'b', 'e', 'h', 'c', 'f', 'g', 'd'};
const std::map<char, std::string> kLabels = {
    {'a', "a: zapmark /M:0, toggle"},     {'b', "b: zapmark, one message"},
    {'e', "e: /S:1, newest 1 % change"},  {'h', "h: /S:1, 1 % spread change"},
    {'c', "c: cp + sync (copy limit)"},   {'f', "f: cp --reflink + sync"},
    {'g', "g: clone + 1 record + fsync"}, {'d', "d: record at a time"},
};
const std::map<char, std::string> kColours = {{'a', "#1f77b4"}, {'b', "#2ca02c"}, {'e', "#9467bd"},
                                              {'h', "#8c564b"}, {'c', "#7f7f7f"}, {'f', "#bcbd22"},
                                              {'g', "#17becf"}, {'d', "#d62728"}};

struct SizeResult {
  std::string volume;
  long sizeMiB = 0;
  std::vector<char> contenders;  // those measured on this volume
  std::map<char, std::vector<double>> times;
  std::map<char, long> peakKiB;
  std::vector<double> syncTimes;  // the sync -f part of c: the flush every contender pays
  bool has(char contender) const { return times.count(contender) != 0; }
  double median(char contender) const { return Median(times.at(contender)); }
};

SizeResult MeasureSize(const Settings& settings, const Volume& volume, bool first, long sizeMiB) {
  fs::path root = volume.directory / ("zapmark-compare-" + std::to_string(sizeMiB));
  fs::remove_all(root);
  fs::create_directories(root / "MWORK");
  // Each zapmark contender has a conference of its own, and each other contender an output of
  // its own, so that what a run deletes or writes over is what the same run left before: the
  // steady state of running it again and again.
  fs::path pointer = root / "MWORK" / "M0001.PTR";  // a's; also what c, d, f and g copy
  std::int32_t single = WritePointerFile(pointer, sizeMiB, Unset::kRandom);
  Spawn({"/bin/cp", "--reflink=never", pointer.string(), (root / "MWORK" / "M0003.PTR").string()},
        {0});
  const std::map<char, std::string> conferences = {{'a', "1"}, {'e', "2"}, {'b', "3"}, {'h', "4"}};
  std::map<char, fs::path> setFiles = {{'e', root / "newest.PTR"}, {'h', root / "spread.PTR"}};
  WritePointerFile(setFiles['e'], sizeMiB, Unset::kNewest);
  WritePointerFile(setFiles['h'], sizeMiB, Unset::kSpread);

  SizeResult result;
  result.volume = volume.name;
  result.sizeMiB = sizeMiB;
  for (char contender : kContenders) {
    if ((contender != 'f' && contender != 'g' && contender != 'd') ||
        ((contender == 'f' || contender == 'g') && volume.clones) || (contender == 'd' && first)) {
      result.contenders.push_back(contender);
    }
  }
  std::vector<double> syncTimes;
  auto copyThenSync = [&](const std::string& reflink, const fs::path& copy) -> ChildRun {
    ChildRun cp = Spawn({"/bin/cp", "--reflink=" + reflink, pointer.string(), copy.string()}, {0});
    ChildRun sync = Spawn({"/bin/sync", "-f", copy.string()}, {0});
    if (reflink == "never") {
      syncTimes.push_back(sync.milliseconds);
    }
    return {cp.milliseconds + sync.milliseconds, std::max(cp.peakKiB, sync.peakKiB)};
  };
  // What e and h change must be there to change: their pointer file is put back, as a clone
  // of the file made for them where the volume can (so that the backup the run deletes is the
  // clone put back before, as after a run that shared its blocks), and read once, so that its
  // pages are cached like everyone else's.
  auto prepare = [&](char contender) {
    if (contender == 'e' || contender == 'h') {
      fs::path setPointer = root / "MWORK" / ("M000" + conferences.at(contender) + ".PTR");
      Spawn({"/bin/cp", "--reflink=auto", setFiles[contender].string(), setPointer.string()}, {0});
      ReadWhole(setPointer);
    }
    SettleFileSystem(root);
  };
  auto run = [&](char contender) -> ChildRun {
    std::string directory = "/D:" + root.string();
    std::string conference =
        "/C:" + (conferences.count(contender) != 0 ? conferences.at(contender) : "");
    switch (contender) {
      case 'a':
        return Spawn({settings.zapmark, directory, conference, "/M:0", "/F:P", "/S:2"}, {0, 6});
      case 'b':
        return Spawn({settings.zapmark, directory, conference, "/M:" + std::to_string(single),
                      "/F:P", "/S:2"},
                     {0, 6});
      case 'e':
      case 'h':
        return Spawn({settings.zapmark, directory, conference, "/M:0", "/F:P", "/S:1"}, {0, 6});
      case 'c':
        return copyThenSync("never", root / "copy");
      case 'f':
        return copyThenSync("always", root / "reflink-copy");
      case 'g':
        return Spawn({settings.cloneLimit, pointer.string(), (root / "clone").string(), "100"},
                     {0});
      default:
        return Spawn({settings.baseline, pointer.string(), (root / "baseline").string(), "P", "2"},
                     {0});
    }
  };

  std::mt19937 shuffler(static_cast<unsigned>(sizeMiB));
  for (char contender : result.contenders) {
    prepare(contender);
    static_cast<void>(run(contender));  // warms the page cache and makes the first backup
  }
  syncTimes.clear();
  for (int rep = 0; rep < settings.repetitions; ++rep) {
    // A fresh order each repetition, so that no contender always follows the same one; and
    // the file system settles before each run (an untimed syncfs), so that what one leaves
    // behind (a journal to commit, freed blocks to discard) is not charged to the next.
    std::vector<char> order = result.contenders;
    std::shuffle(order.begin(), order.end(), shuffler);
    for (char contender : order) {
      prepare(contender);
      ChildRun child = run(contender);
      result.times[contender].push_back(child.milliseconds);
      result.peakKiB[contender] = std::max(result.peakKiB[contender], child.peakKiB);
    }
    std::cerr << "  " << volume.name << ", " << sizeMiB << " MiB: repetition " << rep + 1 << " of "
              << settings.repetitions << "\n";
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
  csv << "filesystem,size_mib,contender,median_ms,ms_per_mib,min_ms,max_ms,peak_rss_kib\n";
  auto row = [&](const SizeResult& r, const std::string& name, const std::vector<double>& times,
                 const std::string& peak) {
    double median = Median(times);
    csv << r.volume << "," << r.sizeMiB << "," << name << "," << Fixed(median, 1) << ","
        << Fixed(median / static_cast<double>(r.sizeMiB), 4) << ","
        << Fixed(*std::min_element(times.begin(), times.end()), 1) << ","
        << Fixed(*std::max_element(times.begin(), times.end()), 1) << "," << peak << "\n";
  };
  for (const SizeResult& r : results) {
    for (char contender : r.contenders) {
      row(r, std::string(1, contender), r.times.at(contender),
          std::to_string(r.peakKiB.at(contender)));
    }
    row(r, "c_sync", r.syncTimes, "");
  }
}

// Time per MiB against file size, both axes logarithmic, a panel for each volume, all on one
// scale.
void WriteSvg(const fs::path& path, const std::vector<SizeResult>& results) {
  std::vector<std::string> volumes;
  for (const SizeResult& r : results) {
    if (std::find(volumes.begin(), volumes.end(), r.volume) == volumes.end()) {
      volumes.push_back(r.volume);
    }
  }
  const double panel = 260;
  const double gap = 30;
  const double left = 70;
  const double legend = 230;
  const double top = 50;
  const double bottom = 50;
  const double height = 420;
  const double width =
      left + static_cast<double>(volumes.size()) * (panel + gap) - gap + 20 + legend;
  double minX = std::log10(static_cast<double>(results.front().sizeMiB));
  double maxX = minX;
  double lowest = 1e300;
  double highest = 0;
  for (const SizeResult& r : results) {
    maxX = std::max(maxX, std::log10(static_cast<double>(r.sizeMiB)));
    for (char contender : r.contenders) {
      double perMiB = r.median(contender) / static_cast<double>(r.sizeMiB);
      lowest = std::min(lowest, perMiB);
      highest = std::max(highest, perMiB);
    }
  }
  if (maxX - minX < 0.5) {
    maxX = minX + 0.5;
  }
  double minY = std::floor(std::log10(lowest));
  double maxY = std::ceil(std::log10(highest));
  if (maxY <= minY) {
    maxY = minY + 1;
  }
  auto y = [&](double perMiB) {
    return height - bottom - (std::log10(perMiB) - minY) / (maxY - minY) * (height - top - bottom);
  };

  std::ofstream svg(path);
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << left << "\" y=\"18\" font-size=\"14\">ZAPMARK: time per MiB of pointer "
      << "file (median, warm cache), by file system</text>\n"
      << "<text x=\"" << (left + width - legend) / 2 << "\" y=\"" << height - 12
      << "\" text-anchor=\"middle\">pointer file size (MiB)</text>\n"
      << "<text transform=\"translate(16," << (top + height - bottom) / 2
      << ") rotate(-90)\" text-anchor=\"middle\">ms per MiB</text>\n";
  for (std::size_t v = 0; v < volumes.size(); ++v) {
    double x0 = left + static_cast<double>(v) * (panel + gap);
    auto x = [&](double sizeMiB) {
      return x0 + (std::log10(sizeMiB) - minX) / (maxX - minX) * panel;
    };
    svg << "<text x=\"" << x0 + panel / 2 << "\" y=\"" << top - 10
        << "\" text-anchor=\"middle\" font-size=\"13\">" << volumes[v] << "</text>\n";
    for (int power = static_cast<int>(minY); power <= static_cast<int>(maxY); ++power) {
      double value = std::pow(10.0, power);
      svg << "<line x1=\"" << x0 << "\" x2=\"" << x0 + panel << "\" y1=\"" << y(value) << "\" y2=\""
          << y(value) << "\" stroke=\"#ddd\"/>\n";
      if (v == 0) {
        svg << "<text x=\"" << x0 - 6 << "\" y=\"" << y(value) + 4 << "\" text-anchor=\"end\">"
            << Fixed(value, power < 0 ? -power : 0) << "</text>\n";
      }
    }
    svg << "<rect x=\"" << x0 << "\" y=\"" << top << "\" width=\"" << panel << "\" height=\""
        << height - top - bottom << "\" fill=\"none\" stroke=\"black\"/>\n";
    std::map<char, std::string> lines;
    for (const SizeResult& r : results) {
      if (r.volume != volumes[v]) {
        continue;
      }
      double px = x(static_cast<double>(r.sizeMiB));
      svg << "<text x=\"" << px << "\" y=\"" << height - bottom + 18 << "\" text-anchor=\"middle\">"
          << r.sizeMiB << "</text>\n";
      for (char contender : r.contenders) {
        double py = y(r.median(contender) / static_cast<double>(r.sizeMiB));
        lines[contender] += Fixed(px, 1) + "," + Fixed(py, 1) + " ";
        svg << "<circle cx=\"" << px << "\" cy=\"" << py << "\" r=\"3\" fill=\""
            << kColours.at(contender) << "\"/>\n";
      }
    }
    for (const auto& [contender, points] : lines) {
      svg << "<polyline points=\"" << points << "\" fill=\"none\" stroke=\""
          << kColours.at(contender) << "\" stroke-width=\"2\"/>\n";
    }
  }
  double legendX = width - legend;
  int row = 0;
  for (char contender : kContenders) {
    double ly = top + 10 + 20 * row++;
    svg << "<line x1=\"" << legendX << "\" x2=\"" << legendX + 20 << "\" y1=\"" << ly << "\" y2=\""
        << ly << "\" stroke=\"" << kColours.at(contender) << "\" stroke-width=\"2\"/>\n<text x=\""
        << legendX + 26 << "\" y=\"" << ly + 4 << "\">" << kLabels.at(contender) << "</text>\n";
  }
  svg << "</svg>\n";
}

void PrintTable(const std::vector<SizeResult>& results, int repetitions) {
  std::cout << "medians of " << repetitions << " repetitions, in ms; ratios of medians\n";
  std::string volume;
  for (const SizeResult& r : results) {
    if (r.volume != volume) {
      volume = r.volume;
      std::cout << volume << ":\n  size MiB";
      for (char contender : r.contenders) {
        std::cout << "         " << contender;
      }
      std::cout << "    c sync     a/c     b/c     e/c     h/c" << (r.has('g') ? "     b/g" : "")
                << (r.has('d') ? "     d/a" : "") << "  RSS a, b, e KiB\n";
    }
    char cell[32];
    std::cout << "  " << std::setw(8) << r.sizeMiB;
    for (char contender : r.contenders) {
      static_cast<void>(std::snprintf(cell, sizeof cell, " %9.1f", r.median(contender)));
      std::cout << cell;
    }
    static_cast<void>(std::snprintf(cell, sizeof cell, " %9.1f", Median(r.syncTimes)));
    std::cout << cell;
    auto ratio = [&](char over, char under) {
      static_cast<void>(
          std::snprintf(cell, sizeof cell, " %7.3f", r.median(over) / r.median(under)));
      std::cout << cell;
    };
    ratio('a', 'c');
    ratio('b', 'c');
    ratio('e', 'c');
    ratio('h', 'c');
    if (r.has('g')) {
      ratio('b', 'g');
    }
    if (r.has('d')) {
      ratio('d', 'a');
    }
    std::cout << "  " << r.peakKiB.at('a') << ", " << r.peakKiB.at('b') << ", " << r.peakKiB.at('e')
              << "\n";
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
    } else if (name == "--clone-limit") {
      settings.cloneLimit = value;
    } else if (name == "--out") {
      settings.out = value;
    } else if (name == "--volume" && value.find('=') != std::string::npos) {
      std::size_t equals = value.find('=');
      settings.volumes.push_back({value.substr(0, equals), value.substr(equals + 1)});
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
      settings.cloneLimit.empty() || settings.out.empty() || settings.volumes.empty() ||
      settings.repetitions < 1 || settings.sizesMiB.empty()) {
    throw std::invalid_argument(
        "usage: zapmark_compare --zapmark PATH --baseline PATH --clone-limit PATH --out DIR "
        "--volume NAME=DIR [--volume NAME=DIR ...] [--sizes 16,256,1024] [--reps 5]");
  }
  std::sort(settings.sizesMiB.begin(), settings.sizesMiB.end());
  settings.zapmark = fs::absolute(settings.zapmark).string();
  settings.baseline = fs::absolute(settings.baseline).string();
  settings.cloneLimit = fs::absolute(settings.cloneLimit).string();
  for (Volume& volume : settings.volumes) {
    volume.clones = ClonesIn(volume.directory);
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Settings settings = ReadSettings(argc, argv);
    std::vector<SizeResult> results;
    for (const Volume& volume : settings.volumes) {
      for (long size : settings.sizesMiB) {
        results.push_back(
            MeasureSize(settings, volume, &volume == &settings.volumes.front(), size));
      }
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
