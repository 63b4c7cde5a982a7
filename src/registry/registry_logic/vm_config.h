// The whole VM configuration record, read from a version's YAML file and
// answered as JSON by the VM-configuration endpoint.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "registry/registry_logic/errors.h"
#include "registry/registry_logic/records.h"

namespace registry_logic {

struct Firmware {
  std::string Type;  // "type"
};
struct USB {
  std::int64_t Host = 0;     // "host"
  std::int64_t PCISlot = 0;  // "pci_slot"
  std::int64_t Tablet = 0;   // "tablet"
};
struct Display {
  // "frame_buffer": free-form; null when absent. Nested mappings are objects.
  std::optional<boost::json::object> FramBuffer;
};
struct PortForwardingRule {
  std::int64_t VmPort = 0;    // YAML "vmport", JSON "guest_port"
  std::int64_t NodePort = 0;  // YAML "nodeport", JSON "host_port"
  std::string Protocol;       // "protocol"
  std::string Name;           // YAML "name", JSON "rule_name"
};
struct NetworkCard {
  std::string MacAddress;                                              // "mac_address"
  std::string Mode;                                                    // "mode"
  std::int64_t PCISlot = 0;                                            // "pci_slot"
  std::optional<std::vector<PortForwardingRule>> PortForwardingRules;  // null when absent
};
struct CPU {
  std::int64_t Cores = 0;  // "cores"
};

struct VMConfig {
  std::string UUID;
  std::string Description;
  std::string Name;
  std::int64_t Version = 0;
  Firmware Firmware_;
  USB USB_;
  std::string RAM;
  Display Display_;
  bool NVRAM = false;
  std::optional<std::vector<boost::json::object>> HardDrives;  // null when absent
  std::optional<std::vector<NetworkCard>> NetworkCards;        // null when absent
  std::string StateFile;
  CPU CPU_;
};

// Parses YAML text into a VMConfig; the error (kind kStorage) carries the
// parser's text.
Result<VMConfig> ParseVMConfig(const std::string& yaml_text);
// Parses the keys "name", "description", "state_file"; others are ignored.
Result<VersionConfigFile> ParseVersionConfigFile(const std::string& yaml_text);

// {"uuid","description","name","version","firmware":{"type"},
//  "usb":{"host","pci_slot","tablet"},"ram","display":{"frame_buffer"},
//  "nvram","hard_drives","network_cards":[{"mac_address","mode","pci_slot",
//  "port_forwarding_rules":[{"guest_port","host_port","protocol","rule_name"}]}],
//  "state_file","cpu":{"cores"}}
boost::json::value ToJson(const VMConfig& config);

}  // namespace registry_logic
