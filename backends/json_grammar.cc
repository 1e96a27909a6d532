#include "backends/json_grammar.h"

#include <exception>
#include <new>

#ifdef IDLEWICK_HAVE_LLAMA_GRAMMAR
#include <json-schema-to-grammar.h>
#include <json.h>

#include "backends/json_gbnf.h"  // generated from llama.cpp's grammars/json.gbnf
#endif

namespace idlewick::backends {

#ifdef IDLEWICK_HAVE_LLAMA_GRAMMAR

bool HasJsonGrammar() noexcept { return true; }

std::string JsonObjectGrammar() { return kJsonGbnf; }

std::string JsonSchemaToGrammar(const std::string& schema) {
  common_json parsed;
  try {
    parsed = common_json::parse(schema);
  } catch (const common_json_error& error) {
    throw std::invalid_argument(std::string("the schema is not JSON: ") + error.what());
  }
  try {
    // GBNF even in a llama.cpp built with llguidance, whose grammars the
    // grammar sampler does not read.
    return json_schema_to_grammar(parsed, /*force_gbnf=*/true);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::invalid_argument&) {
    throw;  // the conversion's own refusal, which says why
  } catch (const std::exception& error) {
    // A schema shaped in a way the reader did not expect.
    throw std::invalid_argument(std::string("JSON schema conversion failed: ") + error.what());
  }
}

#else

namespace {

constexpr const char* kNoLibrary =
    "structured output needs llama.cpp's JSON-schema conversion, which this build of the "
    "backends lacks: build it against llama_grammar (scripts/setup-real.sh builds it; see "
    "docs/DEVELOPMENT.md)";

}  // namespace

bool HasJsonGrammar() noexcept { return false; }

std::string JsonObjectGrammar() { throw NoJsonGrammarError(kNoLibrary); }

std::string JsonSchemaToGrammar(const std::string&) { throw NoJsonGrammarError(kNoLibrary); }

#endif

}  // namespace idlewick::backends
