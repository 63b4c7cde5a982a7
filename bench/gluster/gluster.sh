#!/usr/bin/env bash
# The shared-store benchmark on a GlusterFS volume: bench/cluster/cluster.sh
# with ENGINE=glusterfs (see there for what it measures and its settings).
ENGINE=glusterfs exec "$(dirname "$0")/../cluster/cluster.sh" "$@"
