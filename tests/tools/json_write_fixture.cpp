// Test-only: writes JSON documents with the client's writer, one per input line, so that
// Python's json module can check them. Fields are hexadecimal bytes ("-" for absent).
//   s HEX                a string          u DEC / i DEC     an integer
//   f HEX16              a double, by its IEEE bits (big-endian hex)
//   b 0|1                a boolean         l HEX...          a list of strings
//   m HEX:HEX...         a text map        log cw G S | log off   the logging member
//   flag HEX 0|1         a hook switch     status TEXT       UpdateRozuzedImageVersion body
// Each output line is the document, or "ERROR " and the writer's error.
#include <bit>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/control/request_body.hpp"
#include "core/json/writer.hpp"

namespace {

std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::optional<std::string> opt(const std::string& h) {
  if (h == "-") return std::nullopt;
  return unhex(h);
}

std::vector<std::string> fields(std::istringstream& in) {
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace

int main() {
  using namespace tarnwick;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    auto args = fields(in);
    core::json::Writer w;
    if (cmd == "s") {
      w.string(args.empty() ? std::string() : unhex(args[0]));
    } else if (cmd == "u") {
      w.u64(std::stoull(args.at(0)));
    } else if (cmd == "i") {
      w.i64(std::stoll(args.at(0)));
    } else if (cmd == "f") {
      w.f64(std::bit_cast<double>(std::stoull(args.at(0), nullptr, 16)));
    } else if (cmd == "b") {
      w.boolean(args.at(0) == "1");
    } else if (cmd == "l") {
      std::vector<std::string> items;
      for (const auto& a : args) items.push_back(a == "." ? std::string() : unhex(a));
      w.strings(items);
    } else if (cmd == "m") {
      core::json::TextMap map;
      for (const auto& a : args) {
        auto colon = a.find(':');
        map.insert_or_assign(unhex(a.substr(0, colon)), unhex(a.substr(colon + 1)));
      }
      w.text_map(map);
    } else if (cmd == "log") {
      app::LoggingWire logging;
      if (args.at(0) == "cw") {
        logging.value = app::LoggingWire::CloudWatch{opt(args.at(1)), opt(args.at(2))};
      } else {
        logging.value = app::LoggingWire::Disabled{};
      }
      core::json::JsonMapWriter m(w);
      app::write_logging(m, logging);
      m.end();
    } else if (cmd == "flag") {
      core::json::JsonMapWriter m(w);
      app::write_enabled_flag(m, unhex(args.at(0)), args.at(1) == "1");
      m.end();
    } else if (cmd == "status") {
      std::cout << app::update_image_version_body(args.at(0)) << '\n';
      continue;
    } else {
      std::cout << "ERROR unknown command " << cmd << '\n';
      continue;
    }
    if (w.ok()) {
      std::cout << w.text() << '\n';
    } else {
      std::cout << "ERROR " << *w.error() << '\n';
    }
  }
  return 0;
}
