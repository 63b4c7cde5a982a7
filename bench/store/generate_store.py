#!/usr/bin/env python3
"""Writes a template store of TEMPLATES x VERSIONS for the store benchmarks.

Each version lists two images and one state file (small files: the benchmark
measures walking the store, not reading images) and has a YAML configuration,
a tag and size files, as a committed push leaves them.
"""
import os
import sys


def main():
    root, templates, versions = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    images = os.path.join(root, "images_dir")
    states = os.path.join(root, "state_file_dir")
    os.makedirs(images, exist_ok=True)
    os.makedirs(states, exist_ok=True)
    for t in range(templates):
        vm_id = f"vm{t:05d}"
        for v in range(versions):
            vdir = os.path.join(root, "vm_dir", vm_id, str(v))
            os.makedirs(vdir, exist_ok=True)
            image_names = [f"base{t % 50}.img", f"{vm_id}-{v}.img"]
            state_name = f"{vm_id}-{v}.vmss"
            for name in image_names:
                with open(os.path.join(images, name), "w") as f:
                    f.write("x" * 64)
            with open(os.path.join(states, state_name), "w") as f:
                f.write("s" * 16)
            with open(os.path.join(vdir, "images"), "w") as f:
                f.write("".join(n + "\n" for n in image_names))
            with open(os.path.join(vdir, "state_files"), "w") as f:
                f.write(state_name + "\n")
            with open(os.path.join(vdir, "tag"), "w") as f:
                f.write(f"v{v}")
            with open(os.path.join(vdir, f"{vm_id}.yaml"), "w") as f:
                f.write(f"name: image-{t}\ndescription: version {v}\nstate_file: {state_name}\n"
                        "cpu: {cores: 4}\nram: 8G\n")
            with open(os.path.join(vdir, "size"), "w") as f:
                f.write("144")
        with open(os.path.join(root, "vm_dir", vm_id, "size"), "w") as f:
            f.write(str(64 + versions * 80))


if __name__ == "__main__":
    main()
