// Writes a sample Mireth message base: <directory>/MWORK/M<conference>.PTR with the given
// number of records, numbered from 1, their private flags alternating off and on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    static_cast<void>(std::fputs("usage: make_sample_base DIRECTORY CONFERENCE RECORDS\n", stderr));
    return 2;
  }
  std::filesystem::path mwork = std::filesystem::path(argv[1]) / "MWORK";
  // Text that is not a number gives 0 here and for the record count; 0 records leave an empty
  // file.
  auto conference = static_cast<int>(std::strtol(argv[2], nullptr, 10));
  long records = std::strtol(argv[3], nullptr, 10);
  std::filesystem::create_directories(mwork);
  char name[16];
  // Conference 12 becomes M0012.PTR.
  static_cast<void>(std::snprintf(name, sizeof name, "M%04d.PTR", conference));
  std::ofstream out(mwork / name, std::ios::binary | std::ios::trunc);
  for (long n = 1; n <= records; ++n) {
    // A fresh record of 158 zero bytes each time, so nothing carries over from the one before.
    std::string record(158, '\0');
    static_cast<void>(
        std::snprintf(record.data(), 64, "Message %ld of conference %d", n, conference));
    // Odd records get 1 and even ones 0, so record 1 has the flag set.
    record[122] = static_cast<char>(n % 2);  // privateFlag
    auto number = static_cast<std::uint32_t>(n);
    // Stores the number lowest byte first at offsets 150 to 153: record 258 gives 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) {
      record[150 + static_cast<std::size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
    }
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  static_cast<void>(std::printf("%s: %ld records\n", (mwork / name).string().c_str(), records));
  // A failed open or write stays recorded in the stream and gives exit status 1.
  return out ? 0 : 1;
}
