#!/usr/bin/env python3
"""Assembles web/page.html into one document and writes it as a C++ source file."""
import sys
from pathlib import Path

def main():
    src, out = Path(sys.argv[1]), Path(sys.argv[2])
    doc = src.read_bytes()
    body = ",".join(str(b) for b in doc)
    out.write_text(
        '#include "page_document.hpp"\n'
        "namespace tarnu {\n"
        f"static const unsigned char kBytes[] = {{{body}}};\n"
        "extern const std::string_view kPageDocument(reinterpret_cast<const char*>(kBytes), sizeof kBytes);\n"
        "}\n")

if __name__ == "__main__":
    main()
