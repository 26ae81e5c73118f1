"""Fetches published checkpoints by name from the model hub into the model cache.

Each line of a list file names a repository and, after it, the file patterns to take
(everything when none). The hub's main commit is the one fetched. For every repository
one status file is written under <cache>/status/: "served" with the commit and the
snapshot's folder, "not_served" with the hub's answer (403 or 404: the hub does not
serve that model here now), or "failed" with the error. The exit status is 1 when any
repository failed for another reason than not being served.
"""
import argparse
import json
import os
import sys
import time

from huggingface_hub import HfApi, snapshot_download
from huggingface_hub.utils import HfHubHTTPError


def status_path(cache, repo):
    return os.path.join(cache, "status", repo.replace("/", "__") + ".json")


def read_list(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                parts = line.split()
                rows.append((parts[0], parts[1:]))
    return rows


def fetch(api, cache, repo, patterns, attempts=3):
    last = None
    for attempt in range(attempts):
        try:
            info = api.model_info(repo)
            folder = snapshot_download(repo, revision=info.sha, cache_dir=os.path.join(cache, "hub"),
                                       allow_patterns=patterns or None)
            return {"status": "served", "commit": info.sha, "path": folder}
        except HfHubHTTPError as error:
            code = error.response.status_code if error.response is not None else None
            if code in (403, 404):
                return {"status": "not_served", "http": code,
                        "message": f"the hub answered {code} for {repo}: not served here now"}
            last = f"{type(error).__name__}: {error}"
        except Exception as error:  # network faults, disk, ...: tried again, then failed
            last = f"{type(error).__name__}: {error}"
        time.sleep(2 * (attempt + 1))
    return {"status": "failed", "message": last}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", required=True)
    parser.add_argument("--summary", help="writes one line per repository to this file")
    parser.add_argument("lists", nargs="+")
    args = parser.parse_args()
    os.makedirs(os.path.join(args.cache, "status"), exist_ok=True)
    api = HfApi()
    failed = False
    lines = []
    seen = set()
    for path in args.lists:
        for repo, patterns in read_list(path):
            if repo in seen:
                continue
            seen.add(repo)
            result = {"repo": repo, **fetch(api, args.cache, repo, patterns)}
            with open(status_path(args.cache, repo) + ".tmp", "w", encoding="utf-8") as f:
                json.dump(result, f)
            os.replace(status_path(args.cache, repo) + ".tmp", status_path(args.cache, repo))
            if result["status"] == "served":
                lines.append(f"realmodel: {repo} served at {result['commit']}")
            elif result["status"] == "not_served":
                lines.append(f"realmodel: {repo} skipped: {result['message']}")
            else:
                failed = True
                lines.append(f"realmodel: {repo} FAILED: {result['message']}")
    print("\n".join(lines))
    if args.summary:
        with open(args.summary, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
