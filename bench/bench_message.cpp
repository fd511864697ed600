// Message text: the reader against a bare SAX1 parse of the same text, the writer against
// pugixml rendering the same document, and the linear cost of escaping and hex decoding.

#include "vaultclient/VaultClient.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>

namespace {

// A reply of about 1 MB with a few thousand Attr nodes (about 4,500, some 230 bytes each):
// documents with plain, escaped and hex-coded values of the lengths real metadata has.
VaultNode* buildTree(std::size_t targetBytes) {
    VaultNode* root = VaultNode::initReturn();
    VaultNode* seq = root->create(VaultNode::Sequence, "documents");
    const std::string description =
        "Bracket & hinge <assembly> for the left door, \"rev B\": machined from AlMg3, anodised, "
        "tolerances per drawing 4711-2, approved by design review 2026-11. Replaces item 4711-1, "
        "whose hinge pin wore out early in the salt-spray test; the new pin is stainless 1.4404 "
        "with a PTFE sleeve. Torque for the M6 screws: 9 Nm. Inspection: first article, then one "
        "in fifty; report to quality with the lot number.";
    std::size_t approx = 0;
    for (int i = 0; approx < targetBytes; ++i) {
        std::string n = std::to_string(i);
        VaultNode* doc = seq->create(VaultNode::Instance, "document");
        doc->create(VaultNode::Attr, "OId")
            ->setStringValue(("0A0B0C0D0E0F101112131415161718" + n).c_str());
        doc->create(VaultNode::Attr, "Name")
            ->setStringValue(("drawing-" + n + " rev B, left door bracket.dwg").c_str());
        doc->create(VaultNode::Attr, "MimeType")->setStringValue("application/acad");
        doc->create(VaultNode::Attr, "size")->setIntValue(1000000 + i);
        doc->create(VaultNode::Attr, "Description")
            ->setStringValue((description + " #" + n).c_str());
        doc->create(VaultNode::Attr, "LocationPath")
            ->setStringValue(("/vault/store/volume-03/section-17/" + n + "/content.dwg").c_str());
        approx += 1420;
    }
    VaultNode::endReturn(root);
    return root;
}

const std::string& messageText() {
    static const std::string text = [] {
        VaultNode* root = buildTree(1 << 20);
        QORUnicodeString t;
        root->toString(t);
        VaultNode::DeleteTree(root);
        return t.str();
    }();
    return text;
}

void BM_FromString(benchmark::State& state) {
    QORUnicodeString text(messageText());
    for (auto _ : state) {
        VaultNode* root = VaultNode::fromString(text);
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        VaultNode::DeleteTree(root);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messageText().size()));
}
BENCHMARK(BM_FromString)->Unit(benchmark::kMillisecond);

// The same text through a bare SAX1 parser whose handler does nothing.
void BM_BareSaxParse(benchmark::State& state) {
    QORXMLParser::Initialize();
    const std::string& text = messageText();
    xercesc::HandlerBase handler;
    for (auto _ : state) {
        xercesc::SAXParser parser;
        parser.setDocumentHandler(&handler);
        parser.setErrorHandler(&handler);
        xercesc::MemBufInputSource src(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                                       "bench", false);
        parser.parse(src);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareSaxParse)->Unit(benchmark::kMillisecond);

// The library's hardened parser with a handler that does nothing: the cost of the hardening.
void BM_HardenedSaxParse(benchmark::State& state) {
    const std::string& text = messageText();
    xercesc::HandlerBase handler;
    for (auto _ : state) {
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HardenedSaxParse)->Unit(benchmark::kMillisecond);

// Both parses alternately, one after the other in each round, so that both see the same machine
// conditions; the counters are the medians of the rounds and their ratio.
void BM_FromStringVsBareParse(benchmark::State& state) {
    QORXMLParser::Initialize();
    const std::string& raw = messageText();
    QORUnicodeString text(raw);
    xercesc::HandlerBase handler;
    std::vector<double> ours, bare;
    auto now = [] { return std::chrono::steady_clock::now(); };
    for (auto _ : state) {
        auto t0 = now();
        {
            xercesc::SAXParser parser;
            parser.setDocumentHandler(&handler);
            parser.setErrorHandler(&handler);
            xercesc::MemBufInputSource src(reinterpret_cast<const XMLByte*>(raw.data()), raw.size(),
                                           "bench", false);
            parser.parse(src);
        }
        auto t1 = now();
        VaultNode* root = VaultNode::fromString(text);
        auto t2 = now();
        state.PauseTiming();
        VaultNode::DeleteTree(root);
        state.ResumeTiming();
        bare.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        ours.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    double o = median(ours), b = median(bare);
    state.counters["fromString_ms"] = o;
    state.counters["bare_ms"] = b;
    state.counters["ratio"] = b > 0 ? o / b : 0;
}
BENCHMARK(BM_FromStringVsBareParse)->Unit(benchmark::kMillisecond)->Iterations(200);

// Rendering renders each value anew: a fresh tree per iteration, built outside the timing.
void BM_ToString(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        VaultNode* root = buildTree(1 << 20);
        state.ResumeTiming();
        QORUnicodeString text;
        root->toString(text);
        bytes += text.str().size();
        state.PauseTiming();
        VaultNode::DeleteTree(root);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ToString)->Unit(benchmark::kMillisecond);

// The equivalent document rendered to a string by pugixml (unformatted, no declaration
// options beyond the default).
void BM_PugixmlRender(benchmark::State& state) {
    pugi::xml_document doc;
    doc.load_buffer(messageText().data(), messageText().size());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::ostringstream out;
        doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
        bytes += out.str().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PugixmlRender)->Unit(benchmark::kMillisecond);

// A value made only of "&": the cost per byte stays flat as the value grows.
void BM_EscapeAmpersands(benchmark::State& state) {
    std::string value(static_cast<std::size_t>(state.range(0)), '&');
    for (auto _ : state) {
        VaultNode attr(VaultNode::Attr, "note");
        attr.setStringValue(value.c_str());
        QORUnicodeString text;
        attr.toString(text);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EscapeAmpersands)
    ->Arg(1 << 18)
    ->Arg(1 << 20)
    ->Arg(1 << 22)
    ->Unit(benchmark::kMillisecond);

// A hex-coded value read back: decoding is linear too.
void BM_ReadHexValue(benchmark::State& state) {
    VaultNode attr(VaultNode::Attr, "Description");
    attr.setStringValue(std::string(static_cast<std::size_t>(state.range(0)), 'x').c_str());
    QORUnicodeString text;
    attr.toString(text);
    for (auto _ : state) {
        VaultNode* n = VaultNode::fromString(text);
        VaultNode::DeleteTree(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadHexValue)->Arg(1 << 18)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
