"""References for onnx-community/Kokoro-82M-v1.0-ONNX (onnx/model.onnx) as published.

The export ships no voice, so every case speaks with one fixed style vector: 256
values drawn from a seeded normal distribution, written into the reference so the
test uses the same. onnxruntime (CPU, one thread) runs the published graph on each
phoneme string at speed 1, with two of its inner values made outputs as well: the
frames per token (after rounding) and the summed duration probabilities before it.
Written to data/kokoro-onnx.json, keyed by the hub's commit:
- per case: the phonemes, the token ids, the frames per token, the unrounded
  durations, the sample count, and the log-mel of the waveform: openai-whisper's
  front end (80 mel bins, 400-sample Hann frames, hop 160, log10, floored 8 below the
  peak, (x + 4) / 4) applied to the 24 kHz samples as they are, then averaged over
  runs of POOL frames (the last partial run dropped), 3 decimals; how many runs are
  speech (SPEECH_RANGE), and how far onnxruntime's own log-mel moves on those runs
  when the style is scaled by 1 + NUDGE;
- openai-whisper tiny's transcript of the export's own audio (resampled to 16 kHz),
  which says whether this style vector gives intelligible speech.
Run with the reference venv after the fetch step:
  $(test-support/reference/make-venv.sh) test-support/reference/kokoro_onnx.py
"""
import json
import os

import numpy as np
import onnx
import onnxruntime as ort
import torch
import whisper
from huggingface_hub import HfApi, snapshot_download
from scipy.signal import resample_poly

from whisper_tiny import openai_model

REPO = "onnx-community/Kokoro-82M-v1.0-ONNX"
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "data", "kokoro-onnx.json")
STYLE_SEED = 84
STYLE_SCALE = 0.15
POOL = 5
# Runs whose mean over the bins lies within this of the loudest run's are speech; the
# rest is the silence around it, where the excitation is a constant and its spectrum
# holds rounding noise only (its phases are arbitrary there, so the vocoder's output
# in silence differs between any two implementations).
SPEECH_RANGE = 0.5
# onnxruntime against itself with the style scaled by (1 + this): how far rounding-
# sized changes move the output.
NUDGE = 1e-6
DURATIONS = "/encoder/Cast_output_0"      # frames per token, int64 [1, T]
RAW_DURATIONS = "/encoder/Div_output_0"   # summed probabilities / speed, float [1, T]

# Misaki-style American English phonemes, with the sentence they say.
CASES = [
    ("hello", "həlˈO wˈɜɹld.", "Hello world."),
    ("numbers", "wˈʌn, tˈu, θɹˈi, fˈɔɹ, fˈIv.", "One, two, three, four, five."),
]


def style_vector():
    rng = np.random.default_rng(STYLE_SEED)
    return (rng.standard_normal(256) * STYLE_SCALE).astype(np.float32)


def token_ids(vocab, phonemes):
    return [0] + [vocab[ch] for ch in phonemes] + [0]


def pooled_log_mel(samples):
    mel = whisper.log_mel_spectrogram(torch.from_numpy(samples), n_mels=80, padding=0).numpy().T  # [frames, 80]
    runs = mel.shape[0] // POOL
    return mel[:runs * POOL].reshape(runs, POOL, 80).mean(axis=1)


def speech_runs(mel):
    level = mel.mean(axis=1)
    return level >= level.max() - SPEECH_RANGE


def session(model_file):
    model = onnx.load(model_file)
    known = {o.name for o in model.graph.output}
    for name, kind in ((DURATIONS, onnx.TensorProto.INT64), (RAW_DURATIONS, onnx.TensorProto.FLOAT)):
        if name not in known:
            model.graph.output.append(onnx.helper.make_tensor_value_info(name, kind, None))
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    return ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])


def main():
    commit = HfApi().model_info(REPO).sha
    folder = snapshot_download(REPO, revision=commit, allow_patterns=["onnx/model.onnx", "tokenizer.json"])
    with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
        vocab = json.load(f)["model"]["vocab"]
    run = session(os.path.join(folder, "onnx", "model.onnx"))
    style = style_vector()
    asr = openai_model(snapshot_download("openai/whisper-tiny"))
    cases = []
    for name, phonemes, sentence in CASES:
        ids = token_ids(vocab, phonemes)
        audio, frames, raw = run.run(["waveform", DURATIONS, RAW_DURATIONS], {
            "input_ids": np.array([ids], dtype=np.int64),
            "style": style[None, :],
            "speed": np.array([1.0], dtype=np.float32),
        })
        audio = audio[0].astype(np.float32)
        nudged = run.run(["waveform"], {
            "input_ids": np.array([ids], dtype=np.int64),
            "style": (style * np.float32(1 + NUDGE))[None, :],
            "speed": np.array([1.0], dtype=np.float32),
        })[0][0]
        raw = raw[0].astype(np.float64)
        # How close the nearest duration came to a rounding boundary.
        margin = float(np.min(np.abs(raw - np.floor(raw) - 0.5)))
        heard = whisper.transcribe(asr, resample_poly(audio, 2, 3).astype(np.float32), language="en",
                                   temperature=0.0, fp16=False)["text"].strip()
        mel = pooled_log_mel(audio)
        speech = speech_runs(mel)
        wobble = np.abs(pooled_log_mel(nudged) - mel)[speech]
        cases.append({
            "name": name,
            "phonemes": phonemes,
            "sentence": sentence,
            "input_ids": ids,
            "durations": [int(v) for v in frames[0]],
            "raw_durations": [round(float(v), 5) for v in raw],
            "rounding_margin": round(margin, 5),
            "samples": int(audio.shape[0]),
            "peak": round(float(np.abs(audio).max()), 5),
            "reference_transcript": heard,
            "speech_runs": int(speech.sum()),
            "nudged_log_mel_error": {"max": round(float(wobble.max()), 4), "mean": round(float(wobble.mean()), 4)},
            "log_mel": [[round(float(v), 3) for v in row] for row in mel],
        })
        print(f"{name}: {len(ids)} tokens, {sum(frames[0])} frames, {audio.shape[0]} samples, "
              f"rounding margin {margin:.4f}, nudged log-mel max {wobble.max():.3f} mean {wobble.mean():.4f}, "
              f"whisper hears {heard!r}")
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump({
            "repo": REPO,
            "commit": commit,
            "file": "onnx/model.onnx",
            "onnxruntime": ort.__version__,
            "style_seed": STYLE_SEED,
            "style_scale": STYLE_SCALE,
            "style": [float(v) for v in style],
            "speed": 1.0,
            "log_mel_pool": POOL,
            "speech_range": SPEECH_RANGE,
            "nudge": NUDGE,
            "cases": cases,
        }, f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
