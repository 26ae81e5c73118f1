"""transformers' apply_chat_template renderings of chat templates of the catalogue's families.

The families' checkpoints are not served here, so their templates are kept beside this
script as text (templates/<family>.jinja: the Qwen3 family's with tools, thinking and
tool turns; the Gemma 3 family's with image parts and the system prefix). Run by hand
with the reference venv:

    $(test-support/reference/make-venv.sh) test-support/reference/make_template_reference.py

It writes templates/<family>.reference.json: the template, the begin and end tokens, and
for a table of conversations (messages in the engine's form: role, content, an image
part, tool calls with their arguments as JSON text, a tool call id; the tool
definitions as JSON text; the generation prompt and flags) transformers' rendering.
"""
import json
import os

import transformers
from transformers import PreTrainedTokenizerFast

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "templates")

WEATHER_TOOL = {"type": "function", "function": {
    "name": "get_weather", "description": "Current weather in a city, e.g. \"Paris\"",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"}},
                   "required": ["city"]}}}


def message(role, content, image=False, tool_calls=(), tool_call_id=""):
    return {"role": role, "content": content, "has_image": image,
            "tool_calls": [{"id": i, "name": n, "arguments_json": a} for i, n, a in tool_calls],
            "tool_call_id": tool_call_id}


def case(messages, generation_prompt, tools=None, flags=None):
    return {"messages": messages, "add_generation_prompt": generation_prompt,
            "tools_json": json.dumps(tools, ensure_ascii=False) if tools else "", "extra_flags": flags or {}}


QWEN3_CASES = [
    case([message("user", "Hello!")], True),
    case([message("user", "Hello!")], True, flags={"enable_thinking": False}),
    case([message("system", "You are terse."), message("user", "2+2?"),
          message("assistant", "<think>\nEasy.\n</think>\n\n4."), message("user", "3+3?")], True),
    case([message("system", "Use tools."), message("user", "Weather in Paris?"),
          message("assistant", "", tool_calls=[("call_1", "get_weather", "{\"days\": 2, \"city\": \"Paris\"}")]),
          message("tool", "{\"temp\": 21}", tool_call_id="call_1"), message("tool", "sunny", tool_call_id="call_1")],
         True, tools=[WEATHER_TOOL]),
    case([message("user", "Caf\u00e9 \u4f60\u597d \U0001f44b"), message("assistant", "Bonjour\n")], False),
    case([message("user", "Q"), message("assistant", "Let me check.",
                                        tool_calls=[("", "get_weather", "{\"city\": \"Oslo\"}"),
                                                    ("", "get_weather", "{}")])], False, tools=[WEATHER_TOOL]),
]

GEMMA3_CASES = [
    case([message("user", "  Hello!  ")], True),
    case([message("system", "Be brief."), message("user", "Hi"), message("assistant", "Hello."),
          message("user", "What is this?", image=True)], True),
    case([message("user", "Describe.", image=True), message("assistant", " A cat. ")], False),
]

FAMILIES = [
    ("qwen3", "qwen.tokenizer.json", "<|endoftext|>", "<|im_end|>", QWEN3_CASES),
    ("gemma3", "gemma.tokenizer.json", "<bos>", "<eos>", GEMMA3_CASES),
]


def hf_messages(messages):
    out = []
    for m in messages:
        content = [{"type": "image"}, {"type": "text", "text": m["content"]}] if m["has_image"] else m["content"]
        hf = {"role": m["role"], "content": content}
        if m["tool_calls"]:
            hf["tool_calls"] = []
            for call in m["tool_calls"]:
                entry = {"type": "function",
                         "function": {"name": call["name"], "arguments": json.loads(call["arguments_json"])}}
                if call["id"]:
                    entry = {"id": call["id"], **entry}
                hf["tool_calls"].append(entry)
        if m["tool_call_id"]:
            hf["tool_call_id"] = m["tool_call_id"]
        out.append(hf)
    return out


def main():
    for family, tokenizer_file, bos, eos, cases in FAMILIES:
        with open(os.path.join(OUT, family + ".jinja"), encoding="utf-8") as f:
            template = f.read()
        tokenizer = PreTrainedTokenizerFast(tokenizer_file=os.path.join(HERE, "tokenizers", tokenizer_file),
                                            bos_token=bos, eos_token=eos)
        for c in cases:
            tools = json.loads(c["tools_json"]) if c["tools_json"] else None
            c["rendered"] = tokenizer.apply_chat_template(hf_messages(c["messages"]), chat_template=template,
                                                          tools=tools, tokenize=False,
                                                          add_generation_prompt=c["add_generation_prompt"],
                                                          **c["extra_flags"])
        with open(os.path.join(OUT, family + ".reference.json"), "w", encoding="utf-8") as f:
            json.dump({"transformers": transformers.__version__, "family": family, "template": template,
                       "bos_token": bos, "eos_token": eos, "cases": cases}, f, ensure_ascii=False, indent=1)
            f.write("\n")
        print(f"{family}: {len(cases)} conversations")


if __name__ == "__main__":
    main()
