#!/usr/bin/env python3
"""peer_export: the exporter an operator would otherwise write, as a
yardstick for bench/run. Plain and sequential, standard library only: it
loads the whole store with json, takes the entries of resolver
"myresolver" (all, or those whose main name or any alternative name
contains the -domain text) and writes <main>.crt (mode 0644) and <main>.key
(mode 0600) into the current folder, base64-decoded.

    peer_export.py [-acme STORE] [-domain TEXT]
"""
import argparse
import base64
import json
import os
import sys


def write(name, text, mode):
    """Writes the decoded `text` into `name`, created with `mode`."""
    data = base64.b64decode(text)
    opener = lambda path, flags: os.open(path, flags, mode)
    with open(name, "wb", opener=opener) as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser(description="Export certificates.")
    parser.add_argument("-acme", default="acme.json")
    parser.add_argument("-domain", default="")
    args = parser.parse_args()
    try:
        with open(args.acme, "rb") as f:
            store = json.load(f)
    except (OSError, ValueError) as e:
        print("cannot load %s: %s" % (args.acme, e))
        return 1
    resolver = (store or {}).get("myresolver") or {}
    for entry in resolver.get("Certificates") or []:
        entry = entry or {}
        domain = entry.get("domain") or {}
        main_name = domain.get("main") or ""
        sans = domain.get("sans") or []
        wanted = (not args.domain or args.domain in main_name
                  or any(args.domain in (san or "") for san in sans))
        if not wanted:
            continue
        if any(c in main_name for c in "/\\:"):
            print("refused file name %s" % main_name)
            continue
        for suffix, field, mode in ((".crt", "certificate", 0o644),
                                    (".key", "key", 0o600)):
            try:
                write(main_name + suffix, entry.get(field) or "", mode)
            except (OSError, ValueError) as e:
                print("%s%s: %s" % (main_name, suffix, e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
