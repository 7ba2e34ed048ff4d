// Throughput of the outgoing-text check, the build key scan and redaction, over realistic code
// and chat text and over hostile inputs of the same size. Prints bytes per second per case.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "murn/findings.h"
#include "murn/keyring.h"
#include "murn/message_check.h"

namespace {

const char* const kCode[] = {
    "import { useState, useEffect } from 'react';\n",
    "export function PriceList({ items, currency = 'EUR' }) {\n",
    "  const [sorted, setSorted] = useState(() => items.slice().sort((a, b) => a.price - b.price));\n",
    "  useEffect(() => { document.title = `${items.length} products`; }, [items]);\n",
    "  if (!items.length) return <p className=\"empty\">Nothing here yet.</p>;\n",
    "  return <ul>{sorted.map((item) => <li key={item.id}>{item.name}: {format(item.price, currency)}</li>)}</ul>;\n",
    "}\n",
    "def load_config(path: str) -> dict:\n",
    "    with open(path, encoding='utf-8') as handle:\n",
    "        config = json.load(handle)\n",
    "    config['timeout'] = int(os.environ.get('APP_TIMEOUT', '30'))\n",
    "    password = os.environ['DB_PASSWORD']\n",
    "    return config\n",
    ".hero { display: grid; grid-template-columns: 1fr 2fr; gap: 1.5rem; color: #1d2a44; }\n",
    "<a href=\"/about.html\" class=\"nav-link\">About us</a>\n",
    "const url = `https://api.example.org/v2/items?page=${page}&limit=50`;\n",
    "// Keep the header sticky on small screens so the menu stays in reach.\n",
};

const char* const kChat[] = {
    "Could you make the contact form send an e-mail to the shop owner when someone writes? ",
    "I'd like the buttons a bit rounder and the blue a little darker, like the logo. ",
    "The page loads slowly on my phone; maybe the big photo on top is the problem. ",
    "Please keep the prices in euros and show the VAT separately under each product. ",
    "Thanks, that looks much better! Now the footer should list our opening hours: Mon-Fri 9:00-18:00. ",
    "\n\n",
};

std::string realistic(std::size_t size) {
  std::string out;
  out.reserve(size + 256);
  std::size_t i = 0, j = 0;
  while (out.size() < size) {
    for (int k = 0; k < 6 && out.size() < size; ++k) out += kCode[i++ % std::size(kCode)];
    for (int k = 0; k < 3 && out.size() < size; ++k) out += kChat[j++ % std::size(kChat)];
  }
  out.resize(size);
  return out;
}

std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

std::string prefixes(std::size_t size) {
  // Every vendor prefix, back to back with separators that let each one start a token.
  std::string unit;
  for (const char* p : {"AK", "sk-", "sk-ant-", "sk-proj-", "sk_live_", "gh", "github_pat_", "SG.", "xox", "glpat-",
                        "npm_", "whsec_", "gsk_", "hf_", "AIza", "ASIA", "eyJ", "sk.eyJ"}) {
    unit += p;
    unit += (unit.size() % 2) ? "/" : " ";
  }
  unit += "AKIA ";
  return repeated(unit, size);
}

std::shared_ptr<murn::HeldKeys> held_keys() {
  auto store = std::make_shared<murn::MemorySecretStore>();
  (void)store->store("com.quorvane.murn", "openai", std::string("zq7Lm2Rt9V") + "w4Kz8Jd3Hn6P", "bench");
  (void)store->store("com.quorvane.murn", "anthropic", std::string("Qa8Lm2Rt9V") + "w4Kz8Jd3Hn6P", "bench");
  auto held = std::make_shared<murn::HeldKeys>(store);
  held->preload();
  return held;
}

enum class Input { realistic, tags, pairs, pem, schemes, prefixes };

std::string input(Input kind, std::size_t size) {
  switch (kind) {
    case Input::realistic: return realistic(size);
    case Input::tags: return repeated("<a>", size);
    case Input::pairs: return repeated("k=v ", size);
    case Input::pem: return repeated("-----BEGIN ", size);
    case Input::schemes: return repeated("://", size);
    case Input::prefixes: return prefixes(size);
  }
  return {};
}

void message_check(benchmark::State& state, Input kind) {
  const std::string text = input(kind, static_cast<std::size_t>(state.range(0)));
  auto held = held_keys();
  for (auto _ : state) benchmark::DoNotOptimize(held->check(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void build_scan(benchmark::State& state, Input kind) {
  const std::string text = input(kind, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(murn::findings::scan_content("src/app.js", text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void redaction(benchmark::State& state, Input kind) {
  const std::string text = input(kind, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(murn::findings::redact_content(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

constexpr int64_t k64K = 64 << 10, k1M = 1 << 20, k4M = 4 << 20;

}  // namespace

BENCHMARK_CAPTURE(message_check, realistic, Input::realistic)->Arg(k64K)->Arg(k1M)->Arg(k4M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_tags, Input::tags)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_kv_line, Input::pairs)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_begin, Input::pem)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_schemes, Input::schemes)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(message_check, hostile_prefixes, Input::prefixes)->Arg(k1M)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(build_scan, realistic, Input::realistic)->Arg(k64K)->Arg(k1M)->Arg(k4M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_tags, Input::tags)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_kv_line, Input::pairs)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_begin, Input::pem)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_schemes, Input::schemes)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_scan, hostile_prefixes, Input::prefixes)->Arg(k1M)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(redaction, realistic, Input::realistic)->Arg(k64K)->Arg(k1M)->Arg(k4M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_tags, Input::tags)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_kv_line, Input::pairs)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_begin, Input::pem)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_schemes, Input::schemes)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(redaction, hostile_prefixes, Input::prefixes)->Arg(k1M)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
