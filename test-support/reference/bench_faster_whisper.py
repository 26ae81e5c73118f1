"""Times faster-whisper (CTranslate2, float32, greedy with openai-whisper's
temperature fallback) on the committed espeak-ng clips with openai/whisper-tiny
converted by its ct2-transformers-converter: the speed peer of bench_whisper's
PublishedCheckpoint. Run under the same cores as the product, e.g.:
  taskset -c 0-1 $(test-support/reference/make-venv.sh) test-support/reference/bench_faster_whisper.py 2
"""
import glob
import os
import subprocess
import sys
import tempfile
import time

from faster_whisper import WhisperModel
from huggingface_hub import snapshot_download

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else len(os.sched_getaffinity(0))
    out = os.path.join(tempfile.gettempdir(), "whisper-tiny-ct2")
    if not os.path.exists(os.path.join(out, "model.bin")):
        subprocess.run([os.path.join(os.path.dirname(sys.executable), "ct2-transformers-converter"), "--model", snapshot_download("openai/whisper-tiny"),
                        "--output_dir", out, "--quantization", "float32", "--force"], check=True)
    model = WhisperModel(out, device="cpu", compute_type="float32", cpu_threads=threads)
    clips = sorted(glob.glob(os.path.join(HERE, "data", "whisper-clips", "*.flac")))
    # One untimed transcription first: the first call sets up the library.
    list(model.transcribe(clips[0], beam_size=1, best_of=1, vad_filter=False)[0])
    for clip in clips:
        start = time.perf_counter()
        segments, info = model.transcribe(clip, beam_size=1, best_of=1,
                                          temperature=[0.0, 0.2, 0.4, 0.6, 0.8, 1.0], vad_filter=False)
        text = "".join(s.text for s in segments)
        seconds = time.perf_counter() - start
        print("%s %.1f s audio: %.2f s, rtf %.3f, %s" % (os.path.basename(clip), info.duration, seconds,
                                                         seconds / info.duration, text.strip()[:60]))


if __name__ == "__main__":
    main()
