"""A home for the status benchmarks: a configuration folder with warm model catalogs for the
seven built-in providers (fetched just now, so nothing is fetched), a watch folder, and the
environment that gives each provider a key. Prints the environment as NAME=value lines.
Usage: prepare_home.py <folder>"""
import datetime, json, os, sys

root = sys.argv[1]
config = os.path.join(root, "config")
watch = os.path.join(root, "watch")
catalogs = os.path.join(config, "model_catalog")
for folder in (config, watch, catalogs, os.path.join(root, "home")):
    os.makedirs(folder, exist_ok=True)
with open(os.path.join(config, "watch.json"), "w") as f:
    json.dump({"dir": watch}, f)
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
models = {
    "openai": "gpt-4o", "anthropic": "claude-sonnet-4-20250514", "deepseek": "deepseek-chat",
    "openrouter": "openai/gpt-4o", "xai": "grok-3", "gemini": "gemini-2.5-pro",
    "meta": "Llama-4-Maverick-17B-128E-Instruct-FP8",
}
for provider, model in models.items():
    with open(os.path.join(catalogs, provider + ".json"), "w") as f:
        json.dump({"schema": "kibo.model_catalog/2", "provider": provider, "fetched_at": now,
                   "models": [{"id": model}]}, f, indent=2)
print("HOME=" + os.path.join(root, "home"))
print("KIBO_MCP_CONFIG_DIR=" + config)
print("KIBO_MCP_LOG_DIR=" + os.path.join(root, "logs"))
for provider in models:
    print("KIBO_%s_API_KEY=bench-key-%s" % (provider.upper(), provider))
