// A GlusterFS replica-2 volume on this machine, mounted twice through FUSE
// (as two hosts would mount it), for tests that need a real distributed file
// system under the store. Set-up and tear-down are gluster_volume.sh, which
// the benchmarks use as well; this class runs it and holds the machine-wide
// lock that keeps a second volume (a second glusterd) away meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace cluster {

struct GlusterVolumeSettings {
  std::string script;     // path of gluster_volume.sh
  std::string directory;  // created by Up, removed by the destructor
  // How long Up waits for another volume on this machine to go.
  std::chrono::seconds lock_wait{600};
  std::string lock_file = "/tmp/kivo-gluster.lock";
};

class GlusterVolume {
 public:
  // The volume is up and mounted at host_a() and host_b(), or error() says
  // why not (FUSE missing, glusterd failing, ...), in the script's words.
  explicit GlusterVolume(GlusterVolumeSettings settings);
  // Unmounts, stops the volume, ends its glusterd and removes the directory.
  ~GlusterVolume();
  GlusterVolume(const GlusterVolume&) = delete;
  GlusterVolume& operator=(const GlusterVolume&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& host_a() const { return host_a_; }
  const std::string& host_b() const { return host_b_; }
  // Turns the client caches the store's profile switches off on again (as on
  // a volume where an operator forgot the profile), or off; "" or what
  // failed.
  std::string SetClientCaches(bool on);
  // What the tear-down reported when it did not finish cleanly ("" when it
  // did); filled by TearDown, which the destructor calls otherwise.
  std::string TearDown();

 private:
  GlusterVolumeSettings settings_;
  int lock_fd_ = -1;
  bool up_ = false;
  std::string error_, host_a_, host_b_;
};

}  // namespace cluster
