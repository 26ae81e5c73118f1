"""References for openai/whisper-tiny as published, on clips spoken by espeak-ng.

Makes the clips (16 kHz mono FLAC, in data/whisper-clips/) unless they exist, then
writes data/whisper-tiny.json keyed by the hub's commit:
- per clip, openai-whisper's transcribe() (greedy with its temperature fallback,
  language detected, fp32) on the published weights: text, segments, tokens;
- for the first clip: a sample of openai-whisper's log-mel (every 10th frame),
  transformers' encoder output on that log-mel's first window (every 100th
  position) and its first-step logits after [sot, language, transcribe].
Run with the reference venv:
  $(test-support/reference/make-venv.sh) test-support/reference/whisper_tiny.py
"""
import json
import os
import subprocess

import numpy as np
import torch
import whisper
from huggingface_hub import HfApi, snapshot_download
from safetensors.torch import load_file
from transformers import WhisperForConditionalGeneration

REPO = "openai/whisper-tiny"
HERE = os.path.dirname(os.path.abspath(__file__))
CLIPS = os.path.join(HERE, "data", "whisper-clips")

SENTENCES = {
    "weather": "The weather today is sunny with a light breeze from the west. "
               "Tomorrow will be cloudy, with rain in the afternoon.",
    "library": "The library opens at nine in the morning. Students can borrow up to five books at a time, "
               "and the reading room stays quiet until the evening.",
    "recipe": "To bake the bread, mix the flour with warm water, salt and yeast. Knead the dough for ten minutes, "
              "then let it rise for an hour in a warm place. Shape the loaf, bake it for forty minutes, "
              "and let it cool before you cut it.",
    "travel": "Our train left the station just after six. We crossed the river, passed through small villages "
              "and green fields, and reached the coast before noon. The hotel was close to the harbour, "
              "so we walked along the water and watched the fishing boats come in. In the evening we ate "
              "dinner at a small restaurant near the square.",
    "longform": "Every morning the old lighthouse keeper climbed the narrow stairs to check the lamp. "
                "He cleaned the glass, trimmed the wick and wrote the weather in his notebook. "
                "Ships passed the rocks safely for many years because of his careful work. "
                "One winter a storm broke the windows and the light went out. The keeper carried a lantern "
                "to the top of the tower and held it there until dawn. A small fishing boat saw the light "
                "and turned away from the rocks just in time. The sailors came to thank him the next day, "
                "and the town gave him a new lamp that burned brighter than before. He kept the old "
                "lantern on his table for the rest of his life. Children who visited him "
                "always asked to hear the story of that long night.",
}


def make_clip(name, text):
    path = os.path.join(CLIPS, name + ".flac")
    if os.path.exists(path):
        return path
    wav = path + ".wav"
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "165", "-w", wav, text], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-ac", "1", "-ar", "16000", "-sample_fmt", "s16",
                    "-compression_level", "12", path], check=True)
    os.remove(wav)
    return path


def openai_model(folder):
    """openai-whisper's Whisper on the published weights (its own checkpoint is not served)."""
    config = json.load(open(os.path.join(folder, "config.json")))
    dims = whisper.model.ModelDimensions(
        n_mels=config["num_mel_bins"], n_audio_ctx=config["max_source_positions"], n_audio_state=config["d_model"],
        n_audio_head=config["encoder_attention_heads"], n_audio_layer=config["encoder_layers"],
        n_vocab=config["vocab_size"], n_text_ctx=config["max_target_positions"], n_text_state=config["d_model"],
        n_text_head=config["decoder_attention_heads"], n_text_layer=config["decoder_layers"])
    names = [("model.encoder.embed_positions.weight", "encoder.positional_embedding"),
             ("model.decoder.embed_positions.weight", "decoder.positional_embedding"),
             ("model.decoder.embed_tokens.weight", "decoder.token_embedding.weight"),
             ("model.encoder.layer_norm.", "encoder.ln_post."), ("model.decoder.layer_norm.", "decoder.ln."),
             ("model.encoder.layers.", "encoder.blocks."), ("model.decoder.layers.", "decoder.blocks."),
             ("model.encoder.", "encoder."), (".self_attn_layer_norm.", ".attn_ln."),
             (".encoder_attn_layer_norm.", ".cross_attn_ln."), (".final_layer_norm.", ".mlp_ln."),
             (".self_attn.", ".attn."), (".encoder_attn.", ".cross_attn."), (".q_proj.", ".query."),
             (".k_proj.", ".key."), (".v_proj.", ".value."), (".out_proj.", ".out."), (".fc1.", ".mlp.0."),
             (".fc2.", ".mlp.2.")]
    state = {}
    for key, value in load_file(os.path.join(folder, "model.safetensors")).items():
        if key == "proj_out.weight":
            continue
        for a, b in names:
            key = key.replace(a, b)
        state[key] = value.float()
    model = whisper.model.Whisper(dims)
    model.load_state_dict(state, strict=True)
    return model.eval()


def sample(array, step):
    return [float("%.7g" % v) for v in np.asarray(array, dtype=np.float32)[::step].reshape(-1).tolist()]


def main():
    os.makedirs(CLIPS, exist_ok=True)
    commit = HfApi().model_info(REPO).sha
    folder = snapshot_download(REPO, revision=commit)
    torch.set_num_threads(4)
    model = openai_model(folder)
    tokenizer = whisper.tokenizer.get_tokenizer(True, num_languages=model.num_languages, language="en",
                                                task="transcribe")
    out = {"repo": REPO, "commit": commit, "made_by": "test-support/reference/whisper_tiny.py",
           "espeak_ng": subprocess.run(["espeak-ng", "--version"], capture_output=True, text=True).stdout.strip(),
           "clips": []}
    first = None
    for name, text in SENTENCES.items():
        path = make_clip(name, text)
        audio = whisper.load_audio(path)
        result = whisper.transcribe(model, audio, fp16=False, verbose=None)
        out["clips"].append({
            "file": os.path.basename(path), "spoken": text, "seconds": len(audio) / 16000,
            "language": result["language"], "text": result["text"],
            "segments": [{"start": s["start"], "end": s["end"], "text": s["text"], "tokens": s["tokens"],
                          "temperature": s["temperature"]} for s in result["segments"]],
        })
        if first is None:
            first = audio
    mel = whisper.log_mel_spectrogram(first, model.dims.n_mels, padding=whisper.audio.N_SAMPLES)  # [80, frames]
    frames = mel.T.numpy()
    window = whisper.pad_or_trim(mel, whisper.audio.N_FRAMES).unsqueeze(0)
    hf = WhisperForConditionalGeneration.from_pretrained(folder, torch_dtype=torch.float32).eval()
    prompt = list(tokenizer.sot_sequence)
    with torch.no_grad():
        encoded = hf.model.encoder(window).last_hidden_state[0]
        logits = hf(input_features=window, decoder_input_ids=torch.tensor([prompt])).logits[0, -1]
        ours = model.encoder(window)[0]
    out["first_clip"] = {
        "file": out["clips"][0]["file"], "mel_frames": int(frames.shape[0]), "mel_frame_step": 10,
        "mel": sample(frames, 10), "encoder_position_step": 100, "encoder": sample(encoded.numpy(), 100),
        "encoder_openai_vs_transformers": float((encoded - ours).abs().max()),
        "prompt": prompt, "logits_id_step": 97, "logits": sample(logits.numpy(), 97),
        "top": torch.topk(logits, 10).indices.tolist(),
    }
    path = os.path.join(HERE, "data", "whisper-tiny.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=0)
        f.write("\n")
    for clip in out["clips"]:
        print(clip["file"], round(clip["seconds"], 1), len(clip["segments"]), clip["text"][:80])
    print("openai vs transformers encoder", out["first_clip"]["encoder_openai_vs_transformers"])


if __name__ == "__main__":
    main()
