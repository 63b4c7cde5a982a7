/*
 * Checks the two YAML readers of the registry through their results. Full VM records go through
 * ParseVMConfig and then ToJson, and the tests compare the serialized text or single members.
 * Version files go through ParseVersionConfigFile, and their fields are read directly. Both
 * readers return a result whose ok() has to be checked before value or error is relied on.
 */
#include "registry/registry_logic/vm_config.h"

#include <gtest/gtest.h>

namespace registry_logic {
namespace {

TEST(VMConfigTest, FullRecordToJsonInDeclaredOrder) {
  auto config = ParseVMConfig(R"(
uuid: u-1
description: build image
name: build-image
version: 3
firmware: {type: efi}
usb: {host: 1, pci_slot: 2, tablet: 0}
ram: 8G
display:
  frame_buffer: {width: 1024, depth: 32, nested: {b: "x", a: yes_text}}
nvram: true
hard_drives:
  - {path: disk.img, size: 100.5, boot: true, label: null}
network_cards:
  - mac_address: "00:11"
    mode: nat
    pci_slot: 4
    port_forwarding_rules:
      - {vmport: 22, nodeport: 2222, protocol: tcp, name: ssh}
state_file: s.vmss
cpu: {cores: 4}
unknown_key: ignored
)");
  ASSERT_TRUE(config.ok()) << config.error->Text();
  // The whole text is compared, so member order counts. Top-level keys keep the declared order,
  // while the free-form maps under frame_buffer and hard_drives come out sorted by key. Port rules
  // change names, so vmport 22 becomes guest_port 22, size 100.5 prints as 1.005E2, and
  // unknown_key is dropped.
  EXPECT_EQ(
      boost::json::serialize(ToJson(config.value)),
      R"({"uuid":"u-1","description":"build image","name":"build-image","version":3,)"
      R"("firmware":{"type":"efi"},"usb":{"host":1,"pci_slot":2,"tablet":0},"ram":"8G",)"
      R"("display":{"frame_buffer":{"depth":32,"nested":{"a":"yes_text","b":"x"},"width":1024}},)"
      R"("nvram":true,"hard_drives":[{"boot":true,"label":null,"path":"disk.img","size":1.005E2}],)"
      R"("network_cards":[{"mac_address":"00:11","mode":"nat","pci_slot":4,)"
      R"("port_forwarding_rules":[{"guest_port":22,"host_port":2222,"protocol":"tcp","rule_name":"ssh"}]}],)"
      R"("state_file":"s.vmss","cpu":{"cores":4}})");
}

TEST(VMConfigTest, MissingPartsAreZeroOrNull) {
  auto config = ParseVMConfig("name: x\n");
  ASSERT_TRUE(config.ok());
  auto json = ToJson(config.value).as_object();
  EXPECT_TRUE(json["hard_drives"].is_null());
  EXPECT_TRUE(json["network_cards"].is_null());
  EXPECT_TRUE(json["display"].as_object()["frame_buffer"].is_null());
  EXPECT_EQ(json["version"].as_int64(), 0);
  EXPECT_TRUE(ParseVMConfig("").ok());
}

TEST(VMConfigTest, MalformedInputIsAnError) {
  // Each text breaks one expectation: a number, a closed list, a mapping at the root, a mapping
  // for cpu, a list for hard_drives, a boolean.
  for (const char* text : {"version: abc\n", "name: [unclosed\n", "just text", "cpu: 4\n",
                           "hard_drives: {a: 1}\n", "nvram: maybe\n"}) {
    auto config = ParseVMConfig(text);
    EXPECT_FALSE(config.ok()) << text;
    if (!config.ok()) EXPECT_FALSE(config.error->Text().empty());
  }
}

TEST(VMConfigTest, VersionConfigFileReadsThreeKeys) {
  auto config = ParseVersionConfigFile("name: n\ndescription: d\nstate_file: s\nother: [1]\n");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value.Name, "n");
  EXPECT_EQ(config.value.Description, "d");
  EXPECT_EQ(config.value.StateFile, "s");
  EXPECT_TRUE(ParseVersionConfigFile("description: only\n").value.Name.empty());
}

}  // namespace
}  // namespace registry_logic
