"""Reads the weights of a Kokoro ONNX export into the speech package's model folder.

The export keeps only part of its parameters under their PyTorch names. The rest
sit under names the exporter made up, and each is found from the node that reads it:
- weight-normalised convolutions as their folded weight (".../Mul_output_0"); they
  are stored back as weight_v = W and weight_g = |W| per output row, which gives W;
- linear layers as the transposed matrix of a MatMul ("onnx::MatMul_N");
- LSTMs as ONNX's W, R, B with the gates in ONNX's order (i, o, f, c), put back
  into PyTorch's (i, f, c, o).
The node's scope ("/encoder/predictor/lstm/LSTM") is the module's path. The sizes
of config.json are read from the weights and the graph (heads from the attention's
scale, rates and kernels from the vocoder's convolutions, the hop from its STFT);
the phoneme table from tokenizer.json. A name found twice, or a large tensor no
rule reads, fails the conversion naming it; the package's loader then refuses a
folder that misses one of its parameters or holds one of another shape.

Only onnx and numpy are needed (the project's model environment).

    python kokoro_from_onnx.py SNAPSHOT_FOLDER TARGET_FOLDER
    python kokoro_from_onnx.py --from-cache CACHE REPO
The second form takes the snapshot the fetch step left in the model cache and writes
CACHE/derived/<owner>__<name>-torch-<commit>; a repository the hub did not serve is
left alone (its tests skip).
"""
import json
import os
import re
import shutil
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

# Written into the target once it is complete; a folder without it is rebuilt.
MARKER = ".converted"
VERSION = 1
WEIGHTS = "kokoro-v1_0.safetensors"


def fail(message):
    raise SystemExit(f"kokoro_from_onnx: {message}")


def module_path(node_name):
    """'/encoder/text_encoder/cnn.0/cnn.0.0/Conv' -> 'text_encoder.cnn.0.0'."""
    parts = [p for p in node_name.split("/") if p][:-1]
    # A module called twice is scoped "query_1", "attention_1", ...
    parts = [re.sub(r"_\d+$", "", p) for p in parts]
    # A child of a Sequential repeats its parent's path ("cnn.0/cnn.0.0").
    merged = []
    for p in parts:
        if merged and p.startswith(merged[-1] + "."):
            merged[-1] = p
        else:
            merged.append(p)
    if merged[:2] == ["decoder", "decoder"]:
        merged = merged[1:]
    elif merged[:1] == ["encoder"]:
        merged = merged[1:]
        # The predictor's F0/N branches and shared LSTM are scoped at the encoder.
        if merged and re.match(r"^(F0|N)(\.\d+|_proj)$|^shared$", merged[0]):
            merged = ["predictor"] + merged
    return ".".join(merged)


def torch_name(name):
    for prefix in ("decoder.decoder.", "encoder."):
        if name.startswith(prefix):
            return ("decoder." if prefix.startswith("decoder") else "") + name[len(prefix):]
    return None


def lstm_gates(block, hidden):
    """ONNX (i, o, f, c) -> PyTorch (i, f, c, o) along the first axis."""
    i, o, f, c = (block[k * hidden:(k + 1) * hidden] for k in range(4))
    return np.concatenate([i, f, c, o])


def weight_norm(w):
    g = np.sqrt((w.astype(np.float64) ** 2).reshape(w.shape[0], -1).sum(axis=1))
    return g.reshape((w.shape[0],) + (1,) * (w.ndim - 1)).astype(np.float32), w


def read_parameters(graph):
    inits = {t.name: t for t in graph.initializer}
    consumers = {}
    for node in graph.node:
        for position, name in enumerate(node.input):
            if name in inits:
                consumers.setdefault(name, []).append((node, position))
    out, used = {}, set()

    def put(key, value):
        if key in out:
            fail(f"two tensors of the export name {key}")
        out[key] = np.ascontiguousarray(value, dtype=np.float32)

    for name, tensor in inits.items():
        if tensor.data_type != onnx.TensorProto.FLOAT or len(tensor.dims) == 0:
            continue
        users = consumers.get(name, [])
        if not users:
            continue
        node, position = users[0]
        value = numpy_helper.to_array(tensor)
        named = torch_name(name)
        if ".stft." in name:
            continue  # the inverse STFT's buffers: the package builds its own kernels
        if named is not None:
            put(named, value)
        elif node.op_type == "MatMul" and name.startswith("onnx::MatMul"):
            put(module_path(node.name) + ".weight", value.T)
        elif node.op_type == "LSTM" and position in (1, 2, 3):
            path = module_path(node.name)
            hidden = value.shape[1] // 4 if position != 3 else value.shape[1] // 8
            for direction, suffix in ((0, ""), (1, "_reverse")):
                if position == 1:
                    put(f"{path}.weight_ih_l0{suffix}", lstm_gates(value[direction], hidden))
                elif position == 2:
                    put(f"{path}.weight_hh_l0{suffix}", lstm_gates(value[direction], hidden))
                else:
                    put(f"{path}.bias_ih_l0{suffix}", lstm_gates(value[direction][:4 * hidden], hidden))
                    put(f"{path}.bias_hh_l0{suffix}", lstm_gates(value[direction][4 * hidden:], hidden))
        elif node.op_type in ("Conv", "ConvTranspose") and position == 1:
            g, v = weight_norm(value)
            path = module_path(node.name)
            put(path + ".weight_g", g)
            put(path + ".weight_v", v)
        else:
            continue
        used.add(name)
    # Anything else must be a constant of the graph: a shape, a scale, a
    # window, the reciprocals of the snake activations' alphas (which are
    # read under their own names), or the ones and zeros of a layer norm
    # without learned scale. A larger tensor of any other kind would be a
    # parameter this reader does not know.
    for name, tensor in inits.items():
        if name in used or ".stft." in name or tensor.data_type != onnx.TensorProto.FLOAT:
            continue
        value = numpy_helper.to_array(tensor)
        if value.size < 64 or re.search(r"/Reciprocal(_\d+)?_output_0$", name) or np.all((value == 0) | (value == 1)):
            continue
        fail(f"{name} {list(value.shape)} is read by no parameter this reader knows")
    return out


def attribute(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return onnx.helper.get_attribute_value(a)
    return default


def read_config(graph, params, vocab):
    inits = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    nodes = {n.name: n for n in graph.node}

    def node(name):
        if name not in nodes:
            fail(f"the graph has no node {name}")
        return nodes[name]

    def count(pattern):
        return len({m.group(1) for k in params for m in [re.match(pattern, k)] if m})

    hidden = int(params["text_encoder.embedding.weight"].shape[1])
    bert = "bert.encoder.albert_layer_groups.0.albert_layers.0."
    bert_hidden = int(params[bert + "attention.query.weight"].shape[0])
    # The attention splits its width into [heads, head size] with one reshape.
    split = node("/encoder/bert/encoder/albert_layer_groups.0/albert_layers.0/attention/Concat")
    heads, head_size = (int(inits[i].reshape(-1)[0]) for i in split.input if i in inits)
    if heads * head_size != bert_hidden:
        fail(f"the attention's split {heads} x {head_size} is not its width {bert_hidden}")
    passes = len({re.sub(r"/[^/]*$", "", n.name) for n in graph.node
                  if re.search(r"/albert_layers\.0/attention(_\d+)?/Softmax$", n.name)})
    stft = next(n for n in graph.node if n.op_type == "STFT")
    hop = int(inits[stft.input[1]].reshape(-1)[0])
    ups = sorted(k for k in params if re.match(r"decoder\.generator\.ups\.\d+\.weight_v$", k))
    rates = [int(attribute(node(f"/decoder/decoder/generator/ups.{i}/ConvTranspose"), "strides")[0])
             for i in range(len(ups))]
    kernels = [int(params[k].shape[2]) for k in ups]
    banks = count(r"decoder\.generator\.resblocks\.(\d+)\.") // len(ups)
    res_kernels, dilations = [], []
    for j in range(banks):
        res_kernels.append(int(params[f"decoder.generator.resblocks.{j}.convs1.0.weight_v"].shape[2]))
        dilations.append([int(attribute(node(f"/decoder/decoder/generator/resblocks.{j}/convs1.{i}/Conv"),
                                        "dilations")[0])
                          for i in range(count(rf"decoder\.generator\.resblocks\.{j}\.convs1\.(\d+)\.weight_v"))])
    return {
        "istftnet": {
            "upsample_kernel_sizes": kernels,
            "upsample_rates": rates,
            "gen_istft_hop_size": hop,
            "gen_istft_n_fft": int(params["decoder.generator.conv_post.weight_v"].shape[0]) - 2,
            "resblock_dilation_sizes": dilations,
            "resblock_kernel_sizes": res_kernels,
            "upsample_initial_channel": int(params[ups[0]].shape[0]),
        },
        "dim_in": int(params["decoder.asr_res.0.weight_v"].shape[0]),
        # Training settings the network does not use; Kokoro-82M's.
        "dropout": 0.2,
        "hidden_dim": hidden,
        "max_conv_dim": 512,
        "max_dur": int(params["predictor.duration_proj.linear_layer.weight"].shape[0]),
        "multispeaker": True,
        "n_layer": count(r"text_encoder\.cnn\.(\d+)\."),
        "n_mels": 80,
        "n_token": int(params["text_encoder.embedding.weight"].shape[0]),
        "style_dim": int(params["predictor.F0.0.norm1.fc.weight"].shape[1]),
        "text_encoder_kernel_size": int(params["text_encoder.cnn.0.0.weight_v"].shape[2]),
        "plbert": {
            "hidden_size": bert_hidden,
            "num_attention_heads": heads,
            "intermediate_size": int(params[bert + "ffn.weight"].shape[0]),
            "max_position_embeddings": int(params["bert.embeddings.position_embeddings.weight"].shape[0]),
            "num_hidden_layers": passes,
            "dropout": 0.1,
        },
        "vocab": vocab,
    }


def read_vocab(tokenizer_file):
    with open(tokenizer_file, encoding="utf-8") as f:
        tokenizer = json.load(f)
    vocab = tokenizer["model"]["vocab"]
    # Id 0 is the boundary token the network adds itself.
    return {symbol: int(i) for symbol, i in sorted(vocab.items(), key=lambda kv: kv[1]) if int(i) != 0}


def write_safetensors(path, params):
    header, offset, blobs = {}, 0, []
    for name in sorted(params):
        raw = params[name].astype("<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(params[name].shape), "data_offsets": [offset, offset + len(raw)]}
        offset += len(raw)
        blobs.append(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for raw in blobs:
            f.write(raw)


def convert(source, target):
    model_file = os.path.join(source, "onnx", "model.onnx")
    model = onnx.load(model_file)
    params = read_parameters(model.graph)
    config = read_config(model.graph, params, read_vocab(os.path.join(source, "tokenizer.json")))
    partial = target + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    write_safetensors(os.path.join(partial, WEIGHTS), params)
    with open(os.path.join(partial, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)
    with open(os.path.join(partial, MARKER), "w") as f:
        json.dump({"version": VERSION, "parameters": len(params),
                   "values": int(sum(v.size for v in params.values()))}, f)
    shutil.rmtree(target, ignore_errors=True)
    os.rename(partial, target)
    print(f"kokoro_from_onnx: {len(params)} parameters, "
          f"{sum(v.size for v in params.values())} values -> {target}")


def from_cache(cache, repo):
    status_file = os.path.join(cache, "status", repo.replace("/", "__") + ".json")
    if not os.path.exists(status_file):
        fail(f"no fetch status for {repo} ({status_file})")
    with open(status_file) as f:
        status = json.load(f)
    if status.get("status") != "served":
        print(f"kokoro_from_onnx: {repo} not served ({status.get('message', status.get('status'))}), nothing to do")
        return
    target = os.path.join(cache, "derived", f"{repo.replace('/', '__')}-torch-{status['commit']}")
    marker = os.path.join(target, MARKER)
    if os.path.exists(marker):
        with open(marker) as f:
            if json.load(f).get("version") == VERSION:
                print(f"kokoro_from_onnx: {target} is up to date")
                return
    os.makedirs(os.path.dirname(target), exist_ok=True)
    convert(status["path"], target)


def main(argv):
    if len(argv) == 3 and argv[0] == "--from-cache":
        from_cache(argv[1], argv[2])
    elif len(argv) == 2:
        convert(argv[0], argv[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
