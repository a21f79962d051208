#!/usr/bin/env python3
"""Writes a one-layer OCI image archive from files of this machine, for
`ctr images import` on the test node (the pause image, the probe image, the
static Go programs). Every time stamp is 0, so the same files give the same
image.

mkimage.py --name REF --out FILE.tar [--entrypoint JSON] [--cmd JSON] [--user U]
           [--env K=V]... [--file SRC:DST[:MODE]]... [--symlink DST:TARGET]...
           [--dir DST[:MODE]]...
"""
import argparse
import gzip
import hashlib
import io
import json
import os
import tarfile


def layer_of(args):
    raw = io.BytesIO()
    seen = set()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as t:
        def add_dir(path, mode=0o755):
            path = path.strip("/")
            if path in seen:
                return
            seen.add(path)
            info = tarfile.TarInfo(path)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, mode, 0
            t.addfile(info)

        def parents(path):
            parts = path.strip("/").split("/")[:-1]
            for i in range(1, len(parts) + 1):
                add_dir("/".join(parts[:i]))

        for d in args.dir:
            path, _, mode = d.partition(":")
            parents(path)
            add_dir(path, int(mode, 8) if mode else 0o755)
        for f in args.file:
            src, dst, *mode = f.split(":")
            parents(dst)
            data = open(src, "rb").read()
            info = tarfile.TarInfo(dst.strip("/"))
            info.size, info.mtime = len(data), 0
            info.mode = int(mode[0], 8) if mode else os.stat(src).st_mode & 0o777
            t.addfile(info, io.BytesIO(data))
        for s in args.symlink:
            dst, target = s.split(":")
            parents(dst)
            info = tarfile.TarInfo(dst.strip("/"))
            info.type, info.linkname, info.mtime = tarfile.SYMTYPE, target, 0
            t.addfile(info)
    return raw.getvalue()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--name", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--entrypoint")
    p.add_argument("--cmd")
    p.add_argument("--user")
    p.add_argument("--env", action="append", default=[])
    p.add_argument("--file", action="append", default=[])
    p.add_argument("--symlink", action="append", default=[])
    p.add_argument("--dir", action="append", default=[])
    args = p.parse_args()

    layer = layer_of(args)
    blobs = {}

    def blob(data):
        digest = hashlib.sha256(data).hexdigest()
        blobs[digest] = data
        return {"digest": "sha256:" + digest, "size": len(data)}

    config = {"architecture": "amd64", "os": "linux",
              "config": {"Env": args.env or ["PATH=/usr/local/bin:/bin"]},
              "rootfs": {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(layer).hexdigest()]},
              "history": [{"created_by": "tools/node/mkimage.py"}]}
    if args.entrypoint:
        config["config"]["Entrypoint"] = json.loads(args.entrypoint)
    if args.cmd:
        config["config"]["Cmd"] = json.loads(args.cmd)
    if args.user:
        config["config"]["User"] = args.user
    manifest = {"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                           **blob(json.dumps(config, sort_keys=True).encode())},
                "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                            **blob(gzip.compress(layer, mtime=0))}]}
    index = {"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json",
             "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                            **blob(json.dumps(manifest, sort_keys=True).encode()),
                            "platform": {"architecture": "amd64", "os": "linux"},
                            "annotations": {"io.containerd.image.name": args.name,
                                            "org.opencontainers.image.ref.name": args.name.rsplit(":", 1)[-1]}}]}
    with tarfile.open(args.out, "w") as t:
        def put(name, data):
            info = tarfile.TarInfo(name)
            info.size, info.mtime, info.mode = len(data), 0, 0o644
            t.addfile(info, io.BytesIO(data))
        put("oci-layout", json.dumps({"imageLayoutVersion": "1.0.0"}).encode())
        put("index.json", json.dumps(index).encode())
        for digest, data in blobs.items():
            put("blobs/sha256/" + digest, data)


if __name__ == "__main__":
    main()
