/*
 * Turns a VM's YAML configuration text into typed records and turns the full record into JSON.
 * Both parse functions load a root mapping, then pull out known keys through small readers that
 * leave the default in place when a key is absent or null and throw when the value has the wrong
 * shape. Those exceptions stay internal: each parse function catches them and returns an error
 * beside an empty record. Free-form parts, the frame buffer and the hard drives, skip the typed
 * readers and are converted to JSON objects while parsing, so the JSON writer only copies them.
 */
#include "registry/registry_logic/vm_config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace registry_logic {

namespace {

// Derives from std::runtime_error so that the std::exception handlers in the parse functions catch
// it together with yaml-cpp's own exceptions.
struct ParseFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Where(const YAML::Node& node) { return "line " + std::to_string(node.Mark().line + 1); }

// yaml-cpp gives quoted scalars the tag "!", which is how "5" in quotes stays text while a bare 5
// can become a number.
bool IsPlainScalar(const YAML::Node& node) { return node.Tag() != "!"; }

// Base 0 lets strtoll pick the base from the prefix: 0x1F gives 31 and 010 gives 8. Text that is
// empty, out of the 64-bit range or followed by leftover characters gives nullopt, so the caller
// can try another type.
std::optional<std::int64_t> ParseYamlInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseYamlFloat(const std::string& text) {
  if (text == ".inf" || text == "+.inf" || text == ".Inf") return INFINITY;
  if (text == "-.inf" || text == "-.Inf") return -INFINITY;
  if (text == ".nan" || text == ".NaN") return NAN;
  // strtod also accepts words such as "inf" and "nan"; requiring a digit keeps those plain words
  // as text.
  if (text.empty() || text.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  // Shuts out hexadecimal floats such as 0x1p3, which strtod would otherwise read as 8.
  if (text.find_first_of("xXpP_") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

bool IsNullText(const std::string& text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// A free-form YAML value as JSON: mappings become objects (keys as text),
// sequences arrays, plain scalars are resolved to null/bool/int/float/text.
boost::json::value ToJsonValue(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Sequence: {
      boost::json::array array;
      for (const auto& item : node) array.push_back(ToJsonValue(item));
      return array;
    }
    case YAML::NodeType::Map: {
      boost::json::object object;
      // boost::json::object keeps insertion order, so filling it from a sorted std::map fixes the
      // output order whatever the order in the YAML. A repeated key keeps its last value here.
      std::map<std::string, boost::json::value> sorted;  // maps are written in byte order
      for (const auto& entry : node) sorted[entry.first.Scalar()] = ToJsonValue(entry.second);
      for (auto& [key, value] : sorted) object[key] = std::move(value);
      return object;
    }
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // Must come before the checks below, or a quoted "true" or "12" would lose its text type.
      if (!IsPlainScalar(node)) return boost::json::string(text);
      if (IsNullText(text)) return nullptr;
      if (text == "true" || text == "True" || text == "TRUE") return true;
      if (text == "false" || text == "False" || text == "FALSE") return false;
      // Integers are tried before floats because the float parser also accepts 12 and would turn
      // it into 12.0. An integer too large for 64 bits fails here and becomes a double on the next
      // line.
      if (auto i = ParseYamlInt(text)) return *i;
      if (auto f = ParseYamlFloat(text)) return *f;
      return boost::json::string(text);
    }
  }
  return nullptr;
}

// The undefined test must come first: looking up a missing key in a const node yields an invalid
// node, and asking that node for its type throws.
bool Absent(const YAML::Node& node) { return !node || node.IsNull(); }

// Takes the scalar's text as written, quoted or not, so an unquoted 007 stays "007" instead of
// becoming a number.
void ReadText(const YAML::Node& map, const char* key, std::string& out) {
  YAML::Node node = map[key];
  if (Absent(node)) return;
  if (!node.IsScalar())
    throw ParseFailure(std::string("cannot read ") + key + " as text at " + Where(node));
  out = node.Scalar();
}

// Accepts unquoted integers and also floats with a whole value: 4.0 gives 4 and 1e3 gives 1000,
// while 2.5 and a quoted "4" throw.
void ReadInt(const YAML::Node& map, const char* key, std::int64_t& out) {
  YAML::Node node = map[key];
  if (Absent(node)) return;
  if (node.IsScalar() && IsPlainScalar(node)) {
    if (auto i = ParseYamlInt(node.Scalar())) {
      out = *i;
      return;
    }
    // NaN fails the floor comparison because it is unequal to itself. Infinity passes that
    // comparison, so it needs the isfinite test.
    if (auto f = ParseYamlFloat(node.Scalar()); f && std::floor(*f) == *f && std::isfinite(*f)) {
      out = static_cast<std::int64_t>(*f);
      return;
    }
  }
  throw ParseFailure(std::string("cannot unmarshal `") + (node.IsScalar() ? node.Scalar() : "") +
                     "` into " + key + " (an integer) at " + Where(node));
}

void ReadBool(const YAML::Node& map, const char* key, bool& out) {
  YAML::Node node = map[key];
  if (Absent(node)) return;
  bool value = false;
  // yaml-cpp's decoder also takes words such as yes, no, on and off, so this is wider than the
  // true/false spellings that ToJsonValue recognises in free-form values.
  if (!node.IsScalar() || !IsPlainScalar(node) || !YAML::convert<bool>::decode(node, value)) {
    throw ParseFailure(std::string("cannot unmarshal into ") + key + " (a boolean) at " +
                       Where(node));
  }
  out = value;
}

// Separates three outcomes: nullopt for an absent or null key, the node for a mapping, and an
// exception for anything else.
std::optional<YAML::Node> Mapping(const YAML::Node& map, const char* key) {
  YAML::Node node = map[key];
  if (Absent(node)) return std::nullopt;
  if (!node.IsMap())
    throw ParseFailure(std::string("cannot unmarshal ") + key + " into a record at " + Where(node));
  return node;
}

std::optional<YAML::Node> Sequence(const YAML::Node& map, const char* key) {
  YAML::Node node = map[key];
  if (Absent(node)) return std::nullopt;
  if (!node.IsSequence())
    throw ParseFailure(std::string("cannot unmarshal ") + key + " into a list at " + Where(node));
  return node;
}

boost::json::object FreeFormMap(const YAML::Node& node, const char* key) {
  if (!node.IsMap())
    throw ParseFailure(std::string("cannot unmarshal ") + key + " into a map at " + Where(node));
  // The IsMap check above guarantees that ToJsonValue returns an object, so as_object cannot fail
  // here.
  return ToJsonValue(node).as_object();
}

YAML::Node LoadRoot(const std::string& text) {
  YAML::Node root = YAML::Load(text);
  // Empty text loads as a null node. Swapping in an empty mapping makes it parse successfully,
  // with each field left at its default.
  if (root.IsNull() || !root.IsDefined()) return YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) throw ParseFailure("yaml: the document is not a mapping");
  return root;
}

Error ParseError(const std::string& text) {
  return StorageError(
      storage_driver::Error{std::make_error_code(std::errc::invalid_argument), text});
}

}  // namespace

// Keys that are not looked up are ignored. The first bad value ends the parse, and fields already
// read are dropped because the handler returns a fresh VMConfig.
Result<VMConfig> ParseVMConfig(const std::string& yaml_text) {
  try {
    YAML::Node root = LoadRoot(yaml_text);
    VMConfig config;
    ReadText(root, "uuid", config.UUID);
    ReadText(root, "description", config.Description);
    ReadText(root, "name", config.Name);
    ReadInt(root, "version", config.Version);
    if (auto firmware = Mapping(root, "firmware"))
      ReadText(*firmware, "type", config.Firmware_.Type);
    if (auto usb = Mapping(root, "usb")) {
      ReadInt(*usb, "host", config.USB_.Host);
      ReadInt(*usb, "pci_slot", config.USB_.PCISlot);
      ReadInt(*usb, "tablet", config.USB_.Tablet);
    }
    ReadText(root, "ram", config.RAM);
    if (auto display = Mapping(root, "display")) {
      YAML::Node frame_buffer = (*display)["frame_buffer"];
      if (!Absent(frame_buffer))
        config.Display_.FramBuffer = FreeFormMap(frame_buffer, "frame_buffer");
    }
    ReadBool(root, "nvram", config.NVRAM);
    if (auto drives = Sequence(root, "hard_drives")) {
      // Engages the optional before looping, so that "hard_drives: []" becomes an empty list and
      // is written as [], while a missing key is written as null.
      config.HardDrives.emplace();
      for (const auto& drive : *drives) {
        // A null entry becomes an empty object instead of being skipped, which keeps the later
        // drives at their positions.
        config.HardDrives->push_back(Absent(drive) ? boost::json::object()
                                                   : FreeFormMap(drive, "hard_drives"));
      }
    }
    if (auto cards = Sequence(root, "network_cards")) {
      config.NetworkCards.emplace();
      for (const auto& card_node : *cards) {
        NetworkCard card;
        // A null entry still adds a card with default values; the rules below are treated the same
        // way.
        if (!Absent(card_node)) {
          if (!card_node.IsMap())
            throw ParseFailure("cannot unmarshal network_cards entry at " + Where(card_node));
          ReadText(card_node, "mac_address", card.MacAddress);
          ReadText(card_node, "mode", card.Mode);
          ReadInt(card_node, "pci_slot", card.PCISlot);
          if (auto rules = Sequence(card_node, "port_forwarding_rules")) {
            card.PortForwardingRules.emplace();
            for (const auto& rule_node : *rules) {
              PortForwardingRule rule;
              if (!Absent(rule_node)) {
                if (!rule_node.IsMap())
                  throw ParseFailure("cannot unmarshal port_forwarding_rules entry at " +
                                     Where(rule_node));
                ReadInt(rule_node, "vmport", rule.VmPort);
                ReadInt(rule_node, "nodeport", rule.NodePort);
                ReadText(rule_node, "protocol", rule.Protocol);
                ReadText(rule_node, "name", rule.Name);
              }
              card.PortForwardingRules->push_back(std::move(rule));
            }
          }
        }
        config.NetworkCards->push_back(std::move(card));
      }
    }
    ReadText(root, "state_file", config.StateFile);
    if (auto cpu = Mapping(root, "cpu")) ReadInt(*cpu, "cores", config.CPU_.Cores);
    return {std::move(config), std::nullopt};
  } catch (const std::exception& e) {
    return {VMConfig{}, ParseError(e.what())};
  }
}

// Looks up just three keys, so a bad value elsewhere, such as a non-numeric version, fails
// ParseVMConfig but not this function. Malformed YAML or a root that is not a mapping fails both.
Result<VersionConfigFile> ParseVersionConfigFile(const std::string& yaml_text) {
  try {
    YAML::Node root = LoadRoot(yaml_text);
    VersionConfigFile config;
    ReadText(root, "name", config.Name);
    ReadText(root, "description", config.Description);
    ReadText(root, "state_file", config.StateFile);
    return {std::move(config), std::nullopt};
  } catch (const std::exception& e) {
    return {VersionConfigFile{}, ParseError(e.what())};
  }
}

// Keys come out in the order they are assigned here, so moving a line changes the output. Absent
// optional parts are written as explicit nulls, not left out.
boost::json::value ToJson(const VMConfig& config) {
  boost::json::object object;
  object["uuid"] = config.UUID;
  object["description"] = config.Description;
  object["name"] = config.Name;
  object["version"] = config.Version;
  object["firmware"] = boost::json::object{{"type", config.Firmware_.Type}};
  boost::json::object usb;
  usb["host"] = config.USB_.Host;
  usb["pci_slot"] = config.USB_.PCISlot;
  usb["tablet"] = config.USB_.Tablet;
  object["usb"] = std::move(usb);
  object["ram"] = config.RAM;
  boost::json::object display;
  if (config.Display_.FramBuffer) {
    display["frame_buffer"] = *config.Display_.FramBuffer;
  } else {
    display["frame_buffer"] = nullptr;
  }
  object["display"] = std::move(display);
  object["nvram"] = config.NVRAM;
  if (config.HardDrives) {
    boost::json::array drives;
    for (const auto& drive : *config.HardDrives) drives.push_back(drive);
    object["hard_drives"] = std::move(drives);
  } else {
    object["hard_drives"] = nullptr;
  }
  if (config.NetworkCards) {
    boost::json::array cards;
    for (const auto& card : *config.NetworkCards) {
      boost::json::object c;
      c["mac_address"] = card.MacAddress;
      c["mode"] = card.Mode;
      c["pci_slot"] = card.PCISlot;
      if (card.PortForwardingRules) {
        boost::json::array rules;
        for (const auto& rule : *card.PortForwardingRules) {
          boost::json::object r;
          // These names differ from the YAML ones, so the output does not round-trip:
          // ParseVMConfig would ignore guest_port and leave VmPort at 0.
          r["guest_port"] = rule.VmPort;
          r["host_port"] = rule.NodePort;
          r["protocol"] = rule.Protocol;
          r["rule_name"] = rule.Name;
          rules.push_back(std::move(r));
        }
        c["port_forwarding_rules"] = std::move(rules);
      } else {
        c["port_forwarding_rules"] = nullptr;
      }
      cards.push_back(std::move(c));
    }
    object["network_cards"] = std::move(cards);
  } else {
    object["network_cards"] = nullptr;
  }
  object["state_file"] = config.StateFile;
  object["cpu"] = boost::json::object{{"cores", config.CPU_.Cores}};
  return object;
}

}  // namespace registry_logic
