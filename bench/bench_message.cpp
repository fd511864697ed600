// Message text on four shapes of message: (a) 20,000 small Attr values under one Sequence,
// (b) a reply of about 4,500 Attr nodes of about 230 bytes, (c) two values of 1 MB, one plain
// and one under a hex-coded name, (d) a nested message of about 15,000 hex-coded non-ASCII
// values. For each shape, side by side: the writer against pugixml's
// raw save of the same document to a string, the reader against a bare SAX1 parse with a no-op
// handler, and the deletion of the tree on its own. The two sides swap places from round to
// round (the one that runs right after a tree is freed meets the allocator in another state
// than the one that runs first), so each side runs first in half of the rounds. Trees and
// documents are built outside the timed parts. The counters are medians of the rounds (`_ms`),
// with the spread between the quartiles (`_iqr`) and, for the library's side, the medians of
// the rounds in which it ran first and second (`_1st`, `_2nd`).
// Then the linear costs: escaping, and reading a hex-coded value.

#include "bench/MachineInfo.h"
#include "bench/Measure.h"
#include "vaultclient/VaultClient.h"
#include "vaultclient/message/VaultHandler.h"
#include "vaultclient/platform/QORXMLParser.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>

namespace {

// (a) Many small attributes: 20,000 Attr nodes under one Sequence, values of 5 to 40 bytes,
// one in four holding characters that are escaped, one in ten under a hex-coded name.
VaultNode* buildSmallAttrs() {
    std::mt19937 rng(16);
    VaultNode* root = VaultNode::initReturn();
    VaultNode* seq = root->create(VaultNode::Sequence, "values");
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789 -_./";
    const char* escaped = "&<>\"'";
    const char* hexNames[] = {"Name", "Description", "OriginalName", "OriginalPath"};
    for (int i = 0; i < 20000; ++i) {
        std::size_t len = 5 + rng() % 36;
        std::string v(len, 'x');
        for (auto& c : v) c = letters[rng() % letters.size()];
        if (i % 4 == 1) v[rng() % len] = escaped[rng() % 5];
        std::string name = i % 10 == 3 ? hexNames[rng() % 4] : "field" + std::to_string(i % 97);
        seq->create(VaultNode::Attr, name.c_str())->setStringValue(v.c_str());
    }
    VaultNode::endReturn(root);
    return root;
}

// (b) A reply of about 1 MB with about 4,500 Attr nodes, some 230 bytes each: documents with
// plain, escaped and hex-coded values of the lengths real metadata has.
VaultNode* buildReply() {
    VaultNode* root = VaultNode::initReturn();
    VaultNode* seq = root->create(VaultNode::Sequence, "documents");
    const std::string description =
        "Bracket & hinge <assembly> for the left door, \"rev B\": machined from AlMg3, anodised, "
        "tolerances per drawing 4711-2, approved by design review 2026-11. Replaces item 4711-1, "
        "whose hinge pin wore out early in the salt-spray test; the new pin is stainless 1.4404 "
        "with a PTFE sleeve. Torque for the M6 screws: 9 Nm. Inspection: first article, then one "
        "in fifty; report to quality with the lot number.";
    std::size_t approx = 0;
    for (int i = 0; approx < (1u << 20); ++i) {
        std::string n = std::to_string(i);
        VaultNode* doc = seq->create(VaultNode::Instance, "document");
        doc->create(VaultNode::Attr, "OId")
            ->setStringValue(("0A0B0C0D0E0F101112131415161718" + n).c_str());
        doc->create(VaultNode::Attr, "Name")
            ->setStringValue(("drawing-" + n + " rev B, left door bracket.dwg").c_str());
        doc->create(VaultNode::Attr, "MimeType")->setStringValue("application/acad");
        doc->create(VaultNode::Attr, "size")->setIntValue(1000000 + i);
        std::string described = description;
        described += " #";
        described += n;
        doc->create(VaultNode::Attr, "Description")->setStringValue(described.c_str());
        doc->create(VaultNode::Attr, "LocationPath")
            ->setStringValue(("/vault/store/volume-03/section-17/" + n + "/content.dwg").c_str());
        approx += 1420;
    }
    VaultNode::endReturn(root);
    return root;
}

// (c) A few large values: 1 MB of plain text with a few escaped characters, and 1 MB under a
// hex-coded name.
VaultNode* buildLargeValues() {
    VaultNode* root = VaultNode::initReturn();
    std::string plain;
    plain.reserve(1 << 20);
    for (int i = 0; plain.size() < (1u << 20); ++i) {
        plain += "line " + std::to_string(i) + " of the document's plain text body";
        if (i % 4000 == 0) plain += " & <note>";
    }
    root->create(VaultNode::Attr, "content")->setStringValue(plain.c_str());
    std::string described(1 << 20, 'd');
    for (std::size_t i = 0; i < described.size(); i += 7)
        described[i] = static_cast<char>('A' + i % 26);
    root->create(VaultNode::Attr, "Description")->setStringValue(described.c_str());
    VaultNode::endReturn(root);
    return root;
}

// The pieces one after another.
std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string s;
    for (std::string_view p : pieces) s += p;
    return s;
}

// (d) A nested message of hex-coded, non-ASCII values: folders of documents, four levels
// deep, each document with the six hex-coded names holding accented, Cyrillic and CJK text and
// a few plain values; about 1 MB of text.
VaultNode* buildNestedHex() {
    VaultNode* root = VaultNode::initReturn();
    VaultNode* folders = root->create(VaultNode::Sequence, "folders");
    const char* words[] = {"Pr\xC3\xBC"
                           "fbericht",
                           "Gr\xC3\xB6\xC3\x9F"
                           "e",
                           "\xD0\xA7\xD0\xB5\xD1\x80\xD1\x82\xD1\x91\xD0\xB6",
                           "\xE6\x9D\xB1\xE4\xBA\xAC",
                           "r\xC3\xA9vision",
                           "\xE2\x84\x96"
                           "42",
                           "\xC3\xA5ngstr\xC3\xB6m",
                           "d\xC3\xA9tail"};
    std::size_t approx = 0;
    for (int f = 0; approx < (1u << 20); ++f) {
        VaultNode* folder = folders->create(VaultNode::Instance, "folder");
        folder->create(VaultNode::Attr, "Name")
            ->setStringValue(joined({"Dossier ", words[f % 8], " ", std::to_string(f)}).c_str());
        VaultNode* docs = folder->create(VaultNode::Sequence, "documents");
        for (int d = 0; d < 8; ++d) {
            std::string n = std::to_string(f * 8 + d);
            std::string w1 = words[(f + d) % 8], w2 = words[(f + 3 * d + 1) % 8];
            VaultNode* doc = docs->create(VaultNode::Instance, "document");
            doc->create(VaultNode::Attr, "Name")
                ->setStringValue(joined({w1, " ", w2, " ", n, ".pdf"}).c_str());
            doc->create(VaultNode::Attr, "Description")
                ->setStringValue(
                    joined({w1, " \xE2\x80\x93 ", w2, ", ", w1, " ", w2, " ", w1, " (", n, ")"})
                        .c_str());
            doc->create(VaultNode::Attr, "OriginalName")
                ->setStringValue(joined({w2, "_", n, ".pdf"}).c_str());
            doc->create(VaultNode::Attr, "OriginalPath")
                ->setStringValue(joined({"/home/", w1, "/", w2, "/", n}).c_str());
            doc->create(VaultNode::Attr, "OriginalHost")
                ->setStringValue(joined({"h\xC3\xB4te-", n}).c_str());
            doc->create(VaultNode::Attr, "LocationPath")
                ->setStringValue(joined({"/vault/", w2, "/", n, "/content"}).c_str());
            doc->create(VaultNode::Attr, "size")->setIntValue(1000 + f * 8 + d);
            doc->create(VaultNode::Attr, "MimeType")->setStringValue("application/pdf");
            approx += 560;
        }
    }
    VaultNode::endReturn(root);
    return root;
}

struct Shape {
    const char* name;
    VaultNode* (*build)();
};
const Shape kShapes[] = {{"a_small_attrs", buildSmallAttrs},
                         {"b_reply", buildReply},
                         {"c_large_values", buildLargeValues},
                         {"d_nested_hex", buildNestedHex}};

const std::string& shapeText(int shape) {
    static std::string texts[std::size(kShapes)];
    std::string& t = texts[shape];
    if (t.empty()) {
        VaultNode* root = kShapes[shape].build();
        QORUnicodeString s;
        root->toString(s);
        VaultNode::DeleteTree(root);
        t = s.str();
    }
    return t;
}

using vcbench::Clock;
using vcbench::median;

// The value below which a quarter of the rounds lie (q = 1) or three quarters (q = 3).
double quartile(std::vector<double> v, int q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(q) / 4)];
}

// The counters of one side: its median and the spread between its quartiles.
void report(benchmark::State& state, const std::string& side, const std::vector<double>& ms) {
    state.counters[side + "_ms"] = median(ms);
    state.counters[side + "_iqr"] = quartile(ms, 3) - quartile(ms, 1);
}

// The same for the library's side, with the medians of the rounds in which it ran first (the
// even ones) and second.
void reportOurs(benchmark::State& state, const std::string& side, const std::vector<double>& ms) {
    report(state, side, ms);
    std::vector<double> first, second;
    for (std::size_t i = 0; i < ms.size(); ++i) (i % 2 == 0 ? first : second).push_back(ms[i]);
    state.counters[side + "_1st"] = median(first);
    state.counters[side + "_2nd"] = median(second);
}

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Page faults of this process so far: the first touches of fresh pages.
double faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_minflt + u.ru_majflt);
}

struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

// toString against pugixml's raw save of the same document to a string. Each round renders a
// fresh tree (rendering replaces the values), built before the clock starts.
void BM_Writer(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    const std::string& text = shapeText(shape);
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size());
    std::vector<double> ours, ref, ourFaults, refFaults;
    bool oursFirst = true;
    for (auto _ : state) {
        state.PauseTiming();
        VaultNode* root = kShapes[shape].build();
        state.ResumeTiming();
        auto render = [&] {
            double f0 = faults();
            auto t0 = Clock::now();
            {
                QORUnicodeString out;
                root->toString(out);
                benchmark::DoNotOptimize(out.str().data());
            }
            ours.push_back(ms(t0, Clock::now()));
            ourFaults.push_back(faults() - f0);
        };
        auto save = [&] {
            double f0 = faults();
            auto t0 = Clock::now();
            {
                StringWriter w;
                doc.save(w, "", pugi::format_raw | pugi::format_no_declaration,
                         pugi::encoding_utf8);
                benchmark::DoNotOptimize(w.text.data());
            }
            ref.push_back(ms(t0, Clock::now()));
            refFaults.push_back(faults() - f0);
        };
        if (oursFirst) {
            render();
            save();
        } else {
            save();
            render();
        }
        oursFirst = !oursFirst;
        state.PauseTiming();
        VaultNode::DeleteTree(root);
        state.ResumeTiming();
    }
    state.SetLabel(kShapes[shape].name);
    reportOurs(state, "toString", ours);
    report(state, "pugixml", ref);
    state.counters["speedup"] = median(ref) / median(ours);
    state.counters["toString_faults"] = median(ourFaults);
    state.counters["pugixml_faults"] = median(refFaults);
}
BENCHMARK(BM_Writer)->DenseRange(0, 3)->Iterations(150)->Unit(benchmark::kMillisecond);

// toString into one string kept from round to round (a client rendering many messages into
// one string), against a fresh string each round; alternating, each on a fresh tree.
void BM_WriterReuse(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    QORUnicodeString kept;
    std::vector<double> reused, fresh, reusedFaults, freshFaults;
    bool reusedFirst = true;
    for (auto _ : state) {
        state.PauseTiming();
        VaultNode* a = kShapes[shape].build();
        VaultNode* b = kShapes[shape].build();
        state.ResumeTiming();
        auto intoKept = [&] {
            double f0 = faults();
            auto t0 = Clock::now();
            a->toString(kept);
            benchmark::DoNotOptimize(kept.str().data());
            reused.push_back(ms(t0, Clock::now()));
            reusedFaults.push_back(faults() - f0);
        };
        auto intoFresh = [&] {
            double f0 = faults();
            auto t0 = Clock::now();
            {
                QORUnicodeString out;
                b->toString(out);
                benchmark::DoNotOptimize(out.str().data());
            }
            fresh.push_back(ms(t0, Clock::now()));
            freshFaults.push_back(faults() - f0);
        };
        if (reusedFirst) {
            intoKept();
            intoFresh();
        } else {
            intoFresh();
            intoKept();
        }
        reusedFirst = !reusedFirst;
        state.PauseTiming();
        VaultNode::DeleteTree(a);
        VaultNode::DeleteTree(b);
        state.ResumeTiming();
    }
    state.SetLabel(kShapes[shape].name);
    reportOurs(state, "reused", reused);
    report(state, "fresh", fresh);
    state.counters["reused_faults"] = median(reusedFaults);
    state.counters["fresh_faults"] = median(freshFaults);
}
BENCHMARK(BM_WriterReuse)->DenseRange(0, 3)->Iterations(100)->Unit(benchmark::kMillisecond);

void bareParse(const std::string& text, xercesc::HandlerBase& handler) {
    xercesc::SAXParser parser;
    parser.setDocumentHandler(&handler);
    parser.setErrorHandler(&handler);
    xercesc::MemBufInputSource src(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                                   "bench", false);
    parser.parse(src);
}

void hardenedParse(const std::string& text, xercesc::HandlerBase& handler) {
    xercesc::Parser* parser = nullptr;
    xercesc::InputSource* src = nullptr;
    QORXMLParser::CreateSAXParser(parser, 0);
    QORXMLParser::CreateMemBufInputSource(reinterpret_cast<const uint8_t*>(text.data()),
                                          static_cast<uint32_t>(text.size()), "", 0, src);
    parser->setDocumentHandler(&handler);
    parser->setErrorHandler(&handler);
    parser->parse(*src);
    delete parser;
    delete src;
}

// fromString against the bare SAX1 parse of the same text; the deletion of the tree it built
// is timed on its own, and the library's hardened parser with a no-op handler shows what the
// hardening costs.
void BM_Reader(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    QORXMLParser::Initialize();
    const std::string& raw = shapeText(shape);
    QORUnicodeString text(raw);
    xercesc::HandlerBase handler;
    std::vector<double> ours, bare, hardened, deletion;
    bool oursFirst = true;
    for (auto _ : state) {
        auto read = [&] {
            auto t0 = Clock::now();
            VaultNode* root = VaultNode::fromString(text);
            auto t1 = Clock::now();
            VaultNode::DeleteTree(root);
            ours.push_back(ms(t0, t1));
            deletion.push_back(ms(t1, Clock::now()));
        };
        auto parse = [&] {
            auto t0 = Clock::now();
            bareParse(raw, handler);
            bare.push_back(ms(t0, Clock::now()));
        };
        if (oursFirst) {
            read();
            parse();
        } else {
            parse();
            read();
        }
        oursFirst = !oursFirst;
        auto t0 = Clock::now();
        hardenedParse(raw, handler);
        hardened.push_back(ms(t0, Clock::now()));
    }
    state.SetLabel(kShapes[shape].name);
    reportOurs(state, "fromString", ours);
    report(state, "bare", bare);
    state.counters["ratio"] = median(ours) / median(bare);
    report(state, "delete", deletion);
    report(state, "hardened_noop", hardened);
}
BENCHMARK(BM_Reader)->DenseRange(0, 3)->Iterations(100)->Unit(benchmark::kMillisecond);

// One value rendered: a value with nothing to escape, and one made only of "&". Bytes are the
// value's bytes, before escaping.
void BM_Escape(benchmark::State& state, char fill) {
    std::string value(static_cast<std::size_t>(state.range(0)), fill);
    for (auto _ : state) {
        state.PauseTiming();
        VaultNode attr(VaultNode::Attr, "note");
        attr.setStringValue(value.c_str());
        state.ResumeTiming();
        QORUnicodeString text;
        attr.toString(text);
        benchmark::DoNotOptimize(text.str().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_CAPTURE(BM_Escape, plain, 'p')
    ->Arg(1 << 18)
    ->Arg(1 << 20)
    ->Arg(1 << 22)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Escape, ampersands, '&')
    ->Arg(1 << 18)
    ->Arg(1 << 20)
    ->Arg(1 << 22)
    ->Unit(benchmark::kMillisecond);

// A hex-coded value read back, against the bare parse of the same text. Bytes are the decoded
// value's bytes.
void BM_ReadHexValue(benchmark::State& state) {
    QORXMLParser::Initialize();
    VaultNode attr(VaultNode::Attr, "Description");
    attr.setStringValue(std::string(static_cast<std::size_t>(state.range(0)), 'x').c_str());
    QORUnicodeString text;
    attr.toString(text);
    xercesc::HandlerBase handler;
    std::vector<double> ours, bare;
    bool oursFirst = true;
    for (auto _ : state) {
        auto read = [&] {
            auto t0 = Clock::now();
            VaultNode* n = VaultNode::fromString(text);
            ours.push_back(ms(t0, Clock::now()));
            VaultNode::DeleteTree(n);
        };
        auto parse = [&] {
            auto t0 = Clock::now();
            bareParse(text.str(), handler);
            bare.push_back(ms(t0, Clock::now()));
        };
        if (oursFirst) {
            read();
            parse();
        } else {
            parse();
            read();
        }
        oursFirst = !oursFirst;
    }
    reportOurs(state, "fromString", ours);
    report(state, "bare", bare);
    state.counters["ratio"] = median(ours) / median(bare);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadHexValue)
    ->Arg(1 << 18)
    ->Arg(1 << 20)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("cpu", vcbench::cpuModel());
    benchmark::AddCustomContext("cpu_features", vcbench::cpuFeatures());
    benchmark::AddCustomContext("message_kernel", vcbench::messageKernel());
    benchmark::AddCustomContext("fresh_memory", vcbench::freshMemoryRate());
    benchmark::AddCustomContext("allocator", vcbench::chooseAllocator());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
