"""The release step that pins the offered models (scripts/pin-models).

For every pinned catalogue row and every offered catalogue row it asks the model hub
for the revision to pin (the main commit), the files of that revision with their sizes
and SHA-256 digests, and computes the tree digest the app computes
(ModelSnapshotDescriptor::canonicalTreeSHA256: one "sha256:size:path\\n" line per file,
sorted by the NFC form of the line, hashed in that order). It then rewrites the
generated tables: the catalogue's revision and weight size, the pin, the resource
profile's revision and weight bytes, and the Whisper file list. A row the hub does not
serve (403/404) is reported with that answer and left as it is.

--check changes nothing: it asks the hub for each row's pinned revision and exits 1 when
a served row differs from its tables; rows the hub does not serve are listed with its
answer and do not fail the check.
"""
import argparse
import hashlib
import os
import re
import sys
import tempfile
import unicodedata

from huggingface_hub import HfApi, hf_hub_download
from huggingface_hub.utils import HfHubHTTPError

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CATALOG = os.path.join(ROOT, "app/Models/mlx_model_catalog.cpp")
POLICY = os.path.join(ROOT, "app/Models/generated_offering_policy.cpp")
PROFILES = os.path.join(ROOT, "app/Models/model_resource_profile.cpp")

CATALOG_ROW = re.compile(
    r'\{"(?P<id>[^"]+)", "(?P<repo>[^"]+)", "(?P<rev>[0-9a-f]{40})", MLXModelKind::(?P<kind>\w+), '
    r'(?P<mem>\d+), (?P<gb>[0-9.]+)\}')
PIN_ROW = re.compile(
    r'\{"(?P<id>[^"]+)", \{"(?P<fw>[^"]+)", "(?P<repo>[^"]+)", "(?P<rev>[0-9a-f]{40})", "(?P<tree>[0-9a-f]{64})"\}\}')
PROFILE_ROW = re.compile(
    r'\{"(?P<id>[^"]+)", \{"(?P<rev>[0-9a-f]{40})", (?P<mem>\d+), (?P<cores>\d+), (?P<weights>\d+), '
    r'(?P<kv>\d+), (?P<vision>true|false)\}\}')
OFFERED_BLOCK = re.compile(r'offeredTable\(\) \{(?P<body>.*?)return table;', re.S)
OFFERED_ROW = re.compile(r'\{"(?P<workload>[^"]+)",\s*\{(?P<ids>[^}]*)\}\}', re.S)
WHISPER_BLOCK = re.compile(r'(\{"(?P<id>[^"]+)",\s*\n\s*\{)(?P<files>(?:\{"[^"]+", \d+\},?\s*)+)(\}\})', re.S)
WHISPER_FILE = re.compile(r'\{"(?P<path>[^"]+)", (?P<bytes>\d+)\}')


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def tree_sha256(files):
    """files: [(path, sha256, size)]; the app's canonical tree digest."""
    lines = [f"{sha}:{size}:{path}\n" for path, sha, size in files]
    lines.sort(key=lambda line: unicodedata.normalize("NFC", line))
    digest = hashlib.sha256()
    for line in lines:
        digest.update(line.encode("utf-8"))
    return digest.hexdigest()


class NotServed(Exception):
    def __init__(self, code, repo, revision):
        super().__init__(f"the hub answered {code} for {repo}" + (f" at {revision}" if revision else ""))
        self.code = code


def hub_call(call, repo, revision=None):
    try:
        return call()
    except HfHubHTTPError as error:
        code = error.response.status_code if error.response is not None else None
        if code in (403, 404):
            raise NotServed(code, repo, revision) from None
        raise


def snapshot_of(api, repo, revision, scratch):
    """The revision's files as [(path, sha256, size)] in the hub's order."""
    entries = hub_call(lambda: list(api.list_repo_tree(repo, revision=revision, recursive=True)), repo, revision)
    files = []
    for entry in entries:
        if not hasattr(entry, "size") or getattr(entry, "rfilename", None) is None and not hasattr(entry, "path"):
            continue
        if type(entry).__name__ != "RepoFile":
            continue
        sha = entry.lfs.sha256 if entry.lfs is not None else None
        if sha is None:
            # Small files carry only the version-control hash: their bytes are hashed here.
            local = hub_call(lambda: hf_hub_download(repo, entry.path, revision=revision, cache_dir=scratch), repo,
                             revision)
            with open(local, "rb") as f:
                sha = hashlib.sha256(f.read()).hexdigest()
            if os.path.getsize(local) != entry.size:
                raise RuntimeError(f"{repo}/{entry.path}: the hub's size and the downloaded size differ")
        files.append((entry.path, sha, entry.size))
    if not files:
        raise RuntimeError(f"{repo} at {revision}: the hub lists no file")
    return files


def weights_bytes(files):
    return sum(size for path, _, size in files if path.endswith(".safetensors"))


def load_tables():
    catalog = {m["id"]: m.groupdict() for m in CATALOG_ROW.finditer(read(CATALOG))}
    policy = read(POLICY)
    pins = {m["id"]: m.groupdict() for m in PIN_ROW.finditer(policy)}
    offered = set()
    for row in OFFERED_ROW.finditer(OFFERED_BLOCK.search(policy)["body"]):
        offered.update(re.findall(r'"([^"]+)"', row["ids"]))
    profiles = {m["id"]: m.groupdict() for m in PROFILE_ROW.finditer(read(PROFILES))}
    whisper = {}
    for block in WHISPER_BLOCK.finditer(policy):
        whisper[block["id"]] = [(f["path"], int(f["bytes"])) for f in WHISPER_FILE.finditer(block["files"])]
    return catalog, pins, offered, profiles, whisper


def rows_to_pin(catalog, pins, offered):
    """(id, repo, pinned revision or None, framework or None), pinned rows first, then offered catalogue rows."""
    rows = [(i, p["repo"], p["rev"], p["fw"]) for i, p in sorted(pins.items())]
    rows += [(i, catalog[i]["repo"], catalog[i]["rev"], None) for i in sorted(offered) if i in catalog and i not in pins]
    return rows


def replace_row(text, pattern, model_id, make):
    def substitute(match):
        return make(match) if match["id"] == model_id else match.group(0)
    return pattern.sub(substitute, text)


def apply_pin(model_id, revision, files, catalog, pins, profiles, whisper):
    tree = tree_sha256(files)
    weights = weights_bytes(files)
    if model_id in catalog:
        write(CATALOG, replace_row(read(CATALOG), CATALOG_ROW, model_id, lambda m: (
            f'{{"{m["id"]}", "{m["repo"]}", "{revision}", MLXModelKind::{m["kind"]}, {m["mem"]}, '
            f'{round(weights / 1e9, 2) if weights else m["gb"]}}}')))
    if model_id in pins:
        write(POLICY, replace_row(read(POLICY), PIN_ROW, model_id, lambda m: (
            f'{{"{m["id"]}", {{"{m["fw"]}", "{m["repo"]}", "{revision}", "{tree}"}}}}')))
    if model_id in profiles:
        write(PROFILES, replace_row(read(PROFILES), PROFILE_ROW, model_id, lambda m: (
            f'{{"{m["id"]}", {{"{revision}", {m["mem"]}, {m["cores"]}, {weights or m["weights"]}, {m["kv"]}, '
            f'{m["vision"]}}}}}')))
    if model_id in whisper:
        listed = "".join(f'{{"{path}", {size}}},\n        ' for path, _, size in files).rstrip(",\n ")
        policy = read(POLICY)
        block = next(b for b in WHISPER_BLOCK.finditer(policy) if b["id"] == model_id)
        policy = policy[:block.start("files")] + listed + policy[block.end("files"):]
        write(POLICY, policy)
    return tree


def check_row(model_id, revision, files, pins, profiles, whisper):
    """What differs between the tables and the hub's files of the pinned revision."""
    tree = tree_sha256(files)
    problems = []
    if model_id in pins and pins[model_id]["tree"] != tree:
        problems.append(f"tree digest {pins[model_id]['tree']} in the tables, {tree} on the hub")
    if model_id in profiles and profiles[model_id]["rev"] != revision:
        problems.append(f"profile revision {profiles[model_id]['rev']}")
    if model_id in profiles and int(profiles[model_id]["weights"]) != weights_bytes(files):
        problems.append(f"weight bytes {profiles[model_id]['weights']}, {weights_bytes(files)} on the hub")
    if model_id in whisper and whisper[model_id] != [(p, s) for p, _, s in files]:
        problems.append("the Whisper file list differs from the hub's")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="compare the tables with the hub; change nothing")
    args = parser.parse_args()
    api = HfApi()
    catalog, pins, offered, profiles, whisper = load_tables()
    served, not_served, differing = [], [], []
    repo_answers = {}
    with tempfile.TemporaryDirectory() as scratch:
        for model_id, repo, pinned, framework in rows_to_pin(catalog, pins, offered):
            try:
                if args.check:
                    revision = pinned
                else:
                    if repo not in repo_answers:
                        repo_answers[repo] = hub_call(lambda: api.model_info(repo).sha, repo)
                    revision = repo_answers[repo]
                files = snapshot_of(api, repo, revision, scratch)
            except NotServed as answer:
                not_served.append((model_id, repo, str(answer)))
                continue
            if args.check:
                problems = check_row(model_id, revision, files, pins, profiles, whisper)
                (differing if problems else served).append((model_id, repo, "; ".join(problems) or revision))
            else:
                tree = tree_sha256(files)
                apply_pin(model_id, revision, files, catalog, pins, profiles, whisper)
                served.append((model_id, repo, f"pinned at {revision}, tree {tree}"))
    for model_id, repo, text in served:
        print(f"served      {model_id:28} {repo}: {text}")
    for model_id, repo, text in differing:
        print(f"DIFFERS     {model_id:28} {repo}: {text}")
    for model_id, repo, text in not_served:
        print(f"not served  {model_id:28} {text}; " + ("not checked" if args.check else "left as it is"))
    print(f"{len(served)} served, {len(differing)} differing, {len(not_served)} not served")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
