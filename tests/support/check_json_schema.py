#!/usr/bin/env python3
"""check_json_schema.py SCHEMA DOCUMENT...: checks each file against the JSON Schema (draft
2020-12) and prints every problem, one per line, naming the file; exits 1 when any was found."""
import json
import sys

import jsonschema


def main():
    schema = json.load(open(sys.argv[1]))
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    problems = 0
    for path in sys.argv[2:]:
        try:
            document = json.load(open(path))
        except ValueError as error:
            print("%s: not JSON: %s" % (path, error))
            problems += 1
            continue
        for error in validator.iter_errors(document):
            print("%s: %s at /%s" % (path, error.message, "/".join(str(part) for part in error.absolute_path)))
            problems += 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
