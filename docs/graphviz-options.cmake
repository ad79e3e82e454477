# What the architecture picture shows: the programs and the project's libraries, without
# the tests, benchmarks, fuzz targets, test helpers and build tools.
set(GRAPHVIZ_GRAPH_NAME "Vesk")
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_OBJECT_LIBS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS ".*_fuzz$" ".*_tests$" ".*_bench$" ".*testing.*" "^MakeDbImage$" "^vesk-test-.*"
    "^vesk-rtf-client-child$" "^vesk_mapi32_noex$")
