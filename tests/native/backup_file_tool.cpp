// Command-line access to the backup file writer and the full reader, which have no Python-facing
// function of their own, so that the tests can drive them:
//
//   backup_file_tool append <path> <factor_count>   batch on stdin, one result per line:
//                                                    <date> <timestamp> <code hex or -> [factor
//                                                    bits hex ...]
//   backup_file_tool read <path> [codes]             every stored result, one per line, same format
//                                                    ("codes": without factors)
//
// Prints "ok" after a successful append; a failure prints "error: <message>" and exits 1.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/common/errors.hpp"
#include "kernels/runner/backup_file.hpp"

namespace {

std::string from_hex(const std::string& hex) {
  if (hex == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const std::string& bytes) {
  if (bytes.empty()) return "-";
  std::string out;
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

double from_bits(const std::string& hex) {
  const std::uint64_t bits = std::stoull(hex, nullptr, 16);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using lumora::runner::TaskResult;
  if (argc < 3) return 2;
  const std::string command = argv[1], path = argv[2];
  try {
    if (command == "append" && argc == 4) {
      const auto n = static_cast<std::uint32_t>(std::stoul(argv[3]));
      std::vector<TaskResult> batch;
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::istringstream in(line);
        TaskResult r;
        std::string code, bits;
        in >> r.date >> r.timestamp >> code;
        r.code = from_hex(code);
        while (in >> bits) r.facs.push_back(from_bits(bits));
        batch.push_back(std::move(r));
      }
      lumora::runner::append_batch(path, batch, n);
      std::cout << "ok\n";
      return 0;
    }
    if (command == "read") {
      const bool with_factors = !(argc == 4 && std::string(argv[3]) == "codes");
      for (const TaskResult& r : lumora::runner::read_all_results(path, with_factors)) {
        std::cout << r.date << ' ' << r.timestamp << ' ' << to_hex(r.code);
        for (double f : r.facs) {
          std::uint64_t bits;
          std::memcpy(&bits, &f, sizeof bits);
          char buf[20];
          std::snprintf(buf, sizeof buf, " %016" PRIx64, bits);
          std::cout << buf;
        }
        std::cout << '\n';
      }
      return 0;
    }
  } catch (const lumora::Error& e) {
    std::cout << "error: " << e.what() << '\n';
    return 1;
  }
  return 2;
}
