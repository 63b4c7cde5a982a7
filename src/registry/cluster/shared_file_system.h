// A distributed file system on this machine, mounted twice (as two hosts
// would mount it), for tests that need a real shared store: a GlusterFS
// volume or a CephFS. Set-up and tear-down are the engine's script
// (gluster_volume.sh, ceph_cluster.sh), which the benchmarks use as well;
// this class runs it and holds the machine-wide lock that keeps a second
// instance of the engine away meanwhile. Every script takes the same
// commands: up, down, kill-client, remount, release-timeout.
#pragma once

#include <chrono>
#include <string>

namespace cluster {

// What differs between the engines.
struct Engine {
  std::string name;       // "GlusterFS", "CephFS": test names and messages
  std::string script;     // path of the engine's script
  std::string lock_file;  // serialises instances of the engine on a machine
  // Whether the script can switch the client caches of the store's profile
  // on (`client-caches on|off`); an engine whose clients stay coherent by
  // themselves has no such profile.
  bool has_cache_profile = false;
};

struct SharedFileSystemSettings {
  Engine engine;
  std::string directory;  // created by the script's up, removed by TearDown
  // How long the constructor waits for another instance to go.
  std::chrono::seconds lock_wait{600};
};

class SharedFileSystem {
 public:
  enum class Host { kA, kB };

  // The file system is up and mounted at host_a() and host_b(), or error()
  // says why not (FUSE missing, a daemon failing, ...), in the script's words.
  explicit SharedFileSystem(SharedFileSystemSettings settings);
  // Unmounts, ends the engine's daemons and removes the directory.
  ~SharedFileSystem();
  SharedFileSystem(const SharedFileSystem&) = delete;
  SharedFileSystem& operator=(const SharedFileSystem&) = delete;

  const Engine& engine() const { return settings_.engine; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& host_a() const { return host_a_; }
  const std::string& host_b() const { return host_b_; }
  // Turns the client caches the store's profile switches off on again (as on
  // a volume where an operator forgot the profile), or off; "" or what
  // failed. Only where engine().has_cache_profile.
  std::string SetClientCaches(bool on);
  // SIGKILLs the file-system client of one mount, as a host that lost its
  // power: the locks it held stay held until the file system gives them up.
  // "" or what failed.
  std::string KillClient(Host host);
  // Mounts that host's file system afresh (after KillClient). "" or what
  // failed.
  std::string Remount(Host host);
  // After how long the file system releases the locks of a client that
  // stopped answering, as configured by the script.
  std::chrono::seconds ReleaseTimeout();
  // What the tear-down reported when it did not finish cleanly ("" when it
  // did); filled by TearDown, which the destructor calls otherwise.
  std::string TearDown();

 private:
  // Runs the script's `command` on the directory; "" or what failed.
  std::string Run(const std::string& command, std::string* output = nullptr);

  SharedFileSystemSettings settings_;
  int lock_fd_ = -1;
  bool up_ = false;
  std::string error_, host_a_, host_b_;
};

}  // namespace cluster
