"""Makes the MLX 4-bit form of a published bf16 checkpoint, as MLX writes one.

Every ".weight" matrix whose last dimension holds whole groups of 64 (the linear
layers and the embedding; not the norms) becomes affine codes: "weight" as uint32
words of eight 4-bit codes (lowest bits first), "scales" and "biases" in the
checkpoint's dtype, one per group, and w = scale * code + bias. The configuration
gains "quantization": {"group_size": 64, "bits": 4}; the tokenizer files are copied.

Only numpy is needed, and the arithmetic is float32 with round-half-even, so every
machine writes the same bytes: the realmodel tests make the checkpoint in CI, and
the reference script dequantizes the same codes.

    python quantize_mlx_4bit.py SOURCE_FOLDER TARGET_FOLDER
    python quantize_mlx_4bit.py --from-cache CACHE REPO
The second form takes the snapshot the fetch step left in the model cache and writes
CACHE/derived/<owner>__<name>-mlx4-<commit>; a repository the hub did not serve is
left alone (its tests skip).
"""
import hashlib
import json
import os
import shutil
import struct
import sys

import numpy as np

GROUP = 64
BITS = 4
# Written into the target once it is complete, with the SHA-256 of the weights written
# (the tests compare it with the reference's): a folder without it is rebuilt.
MARKER = ".quantized"
VERSION = 2


def read_safetensors(path):
    with open(path, "rb") as f:
        size = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(size))
        data = f.read()
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        tensors[name] = (info["dtype"], info["shape"], data[begin:end])
    return header.get("__metadata__"), tensors


def write_safetensors(path, tensors, metadata):
    header = {}
    offset = 0
    for name, (dtype, shape, raw) in tensors.items():
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(raw)]}
        offset += len(raw)
    if metadata:
        header["__metadata__"] = metadata
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for _, _, raw in tensors.values():
            f.write(raw)


def to_float32(dtype, raw):
    if dtype == "BF16":
        return (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
    if dtype == "F16":
        return np.frombuffer(raw, dtype="<f2").astype(np.float32)
    if dtype == "F32":
        return np.frombuffer(raw, dtype="<f4").copy()
    raise ValueError(f"unsupported dtype {dtype}")


def round_to(dtype, values):
    """values rounded to dtype (nearest, ties to even): (stored bytes, float32 values)."""
    if dtype == "BF16":
        bits = values.astype(np.float32).view(np.uint32)
        rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype("<u2")
        return rounded.tobytes(), (rounded.astype(np.uint32) << 16).view(np.float32)
    if dtype == "F16":
        half = values.astype("<f2")
        return half.tobytes(), half.astype(np.float32)
    single = values.astype("<f4")
    return single.tobytes(), single


def quantize(dtype, shape, raw):
    """(words, scales, biases) of one matrix, each as (dtype, shape, bytes)."""
    w = to_float32(dtype, raw).reshape(-1, GROUP)
    top = np.float32((1 << BITS) - 1)
    lo = w.min(axis=1)
    hi = w.max(axis=1)
    scale_bytes, scale = round_to(dtype, (hi - lo) / top)
    bias_bytes, bias = round_to(dtype, lo)
    safe = np.where(scale > 0, scale, np.float32(1))
    codes = np.rint((w - bias[:, None]) / safe[:, None])
    codes = np.where(scale[:, None] > 0, codes, 0)
    codes = np.clip(codes, 0, top).astype(np.uint32).reshape(-1, 32 // BITS)
    words = np.zeros(codes.shape[0], dtype=np.uint32)
    for k in range(32 // BITS):
        words |= codes[:, k] << np.uint32(BITS * k)
    word_shape = list(shape[:-1]) + [shape[-1] * BITS // 32]
    group_shape = list(shape[:-1]) + [shape[-1] // GROUP]
    return (("U32", word_shape, words.astype("<u4").tobytes()),
            (dtype, group_shape, scale_bytes),
            (dtype, group_shape, bias_bytes))


def quantized(name, shape):
    return name.endswith(".weight") and len(shape) >= 2 and shape[-1] % GROUP == 0


def make(source, target):
    marker = os.path.join(target, MARKER)
    try:
        with open(marker, encoding="utf-8") as f:
            if json.load(f).get("version") == VERSION:
                return
    except (OSError, ValueError, AttributeError):
        pass
    partial = target + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    metadata, tensors = read_safetensors(os.path.join(source, "model.safetensors"))
    out = {}
    for name in sorted(tensors):
        dtype, shape, raw = tensors[name]
        if not quantized(name, shape):
            out[name] = (dtype, shape, raw)
            continue
        words, scales, biases = quantize(dtype, shape, raw)
        base = name[: -len(".weight")]
        out[name] = words
        out[base + ".scales"] = scales
        out[base + ".biases"] = biases
    write_safetensors(os.path.join(partial, "model.safetensors"), out, metadata)
    with open(os.path.join(source, "config.json"), encoding="utf-8") as f:
        config = json.load(f)
    config["quantization"] = {"group_size": GROUP, "bits": BITS}
    config["quantization_config"] = {"group_size": GROUP, "bits": BITS}
    with open(os.path.join(partial, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)
    for name in sorted(os.listdir(source)):
        if name not in ("config.json", "model.safetensors") and not name.startswith("."):
            shutil.copyfile(os.path.join(source, name), os.path.join(partial, name))
    digest = hashlib.sha256()
    with open(os.path.join(partial, "model.safetensors"), "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    with open(os.path.join(partial, MARKER), "w", encoding="utf-8") as f:
        json.dump({"version": VERSION, "sha256": digest.hexdigest()}, f)
    shutil.rmtree(target, ignore_errors=True)
    os.replace(partial, target)


def weights_sha256(folder):
    with open(os.path.join(folder, MARKER), encoding="utf-8") as f:
        return json.load(f)["sha256"]


def dequantized(folder):
    """{name: float32 array} of a checkpoint this script wrote, the matrices decoded."""
    _, tensors = read_safetensors(os.path.join(folder, "model.safetensors"))
    out = {}
    for name, (dtype, shape, raw) in tensors.items():
        if name.endswith(".scales") or name.endswith(".biases"):
            continue
        base = name[: -len(".weight")] if name.endswith(".weight") else None
        if base is None or base + ".scales" not in tensors:
            out[name] = to_float32(dtype, raw).reshape(shape)
            continue
        sdtype, gshape, sraw = tensors[base + ".scales"]
        scale = to_float32(sdtype, sraw).reshape(-1, 1)
        bias = to_float32(sdtype, tensors[base + ".biases"][2]).reshape(-1, 1)
        words = np.frombuffer(raw, dtype="<u4")
        codes = np.stack([(words >> np.uint32(BITS * k)) & np.uint32(15) for k in range(32 // BITS)], axis=1)
        codes = codes.reshape(-1, GROUP).astype(np.float32)
        full_shape = list(shape[:-1]) + [gshape[-1] * GROUP]
        out[name] = (codes * scale + bias).reshape(full_shape)
    return out


def from_cache(cache, repo):
    with open(os.path.join(cache, "status", repo.replace("/", "__") + ".json"), encoding="utf-8") as f:
        status = json.load(f)
    if status["status"] != "served":
        print(f"realmodel: {repo} not quantized: {status.get('message', status['status'])}")
        return
    target = os.path.join(cache, "derived", f"{repo.replace('/', '__')}-mlx4-{status['commit']}")
    make(status["path"], target)
    print(f"realmodel: {repo} at {status['commit']} in MLX 4-bit form: {target}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--from-cache":
        from_cache(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3:
        make(sys.argv[1], sys.argv[2])
    else:
        sys.exit(__doc__)
