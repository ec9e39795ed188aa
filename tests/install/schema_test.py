#!/usr/bin/python3
"""The plan schema against real plans: every example and fixture plan passes
both the schema and `farrowquill validate`; each invalid plan is refused by
both; a misspelt key is refused by the schema while the command line only
warns. Needs FQ_BIN and FQ_SOURCE_DIR; exits 77 (skipped) without jsonschema."""
import glob
import json
import os
import subprocess
import sys
import tempfile
import unittest

try:
    import jsonschema
    import yaml
except ImportError as e:
    print("skipped: " + str(e) + " (scripts/install-deps installs python3-jsonschema)")
    sys.exit(77)

BIN = os.environ["FQ_BIN"]
SOURCE = os.environ["FQ_SOURCE_DIR"]


class TextDates(yaml.SafeLoader):
    """The program reads a date such as 2024-01-01 as text; so do editors."""


TextDates.add_constructor("tag:yaml.org,2002:timestamp",
                          lambda loader, node: loader.construct_scalar(node))


def load_schema():
    with open(os.path.join(SOURCE, "schema/plan.schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def validate_cli(text):
    with tempfile.NamedTemporaryFile("w", suffix=".yaml") as f:
        f.write(text)
        f.flush()
        return subprocess.run([BIN, "validate", f.name], capture_output=True,
                              text=True, timeout=30)


def schema_errors(validator, text):
    return [e.message for e in validator.iter_errors(yaml.load(text, TextDates))]


STEP = "  - id: a\n    run: echo hi\n"

# Plans that both the schema and `farrowquill validate` refuse.
INVALID = {
    "no name": "steps:\n" + STEP,
    "no steps": "name: p\n",
    "empty steps": "name: p\nsteps: []\n",
    "steps not a list": "name: p\nsteps: {a: 1}\n",
    "step without id": "name: p\nsteps:\n  - run: echo hi\n",
    "run and action": "name: p\nsteps:\n  - id: a\n    run: echo\n"
                      "    action: env.get\n    with: {name: HOME}\n",
    "run and http": "name: p\nsteps:\n  - id: a\n    run: echo\n"
                    "    http: {url: http://127.0.0.1/}\n",
    "no kind": "name: p\nsteps:\n  - id: a\n    name: nothing to do\n",
    "unknown action": "name: p\nsteps:\n  - id: a\n    action: file.delete\n"
                      "    with: {path: x}\n",
    "action name in capitals": "name: p\nsteps:\n  - id: a\n    action: ENV.GET\n"
                               "    with: {name: HOME}\n",
    "http without url": "name: p\nsteps:\n  - id: a\n    http: {method: GET}\n",
    "destructive quoted true": "name: p\nsteps:\n" + STEP + "    destructive: \"true\"\n",
    "destructive 1": "name: p\nsteps:\n" + STEP + "    destructive: 1\n",
    "required maybe": "name: p\ninputs:\n  a: {required: maybe}\nsteps:\n" + STEP,
    "with value a list": "name: p\nsteps:\n  - id: a\n    action: env.get\n"
                         "    with: {name: [HOME]}\n",
    "header value a map": "name: p\nsteps:\n  - id: a\n    http:\n"
                          "      url: http://127.0.0.1/\n      headers: {A: {b: c}}\n",
    "input not a map": "name: p\ninputs:\n  a: [1]\nsteps:\n" + STEP,
}

# Refused by the schema, so editors flag them as typed; the command line loads
# the plan and warns on standard error, or leaves the check to the action.
SCHEMA_ONLY = {
    "misspelt destructive": ("name: p\nsteps:\n" + STEP + "    destructve: true\n",
                             'warning: line 5: unknown key "destructve" '
                             '(did you mean "destructive"?)\n'),
    "capitalised Name": ("name: p\nNAme: q\nsteps:\n" + STEP,
                         'warning: line 2: unknown key "NAme" (did you mean "name"?)\n'),
    "missing required param": ("name: p\nsteps:\n  - id: a\n    action: file.write\n"
                               "    with: {path: out.txt}\n", ""),
    "unknown param": ("name: p\nsteps:\n  - id: a\n    action: env.get\n"
                      "    with: {name: HOME, default: x}\n", ""),
}


class PlanSchema(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.validator = load_schema()

    def test_accepts_every_example_and_fixture_plan(self):
        paths = sorted(glob.glob(os.path.join(SOURCE, "examples/*.yaml")) +
                       glob.glob(os.path.join(SOURCE, "tests/install/plans/*.yaml")))
        self.assertGreater(len(paths), 3)
        for path in paths:
            with self.subTest(path=os.path.relpath(path, SOURCE)):
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                self.assertEqual(schema_errors(self.validator, text), [])
                cli = validate_cli(text)
                self.assertEqual((cli.returncode, cli.stdout, cli.stderr),
                                 (0, "Plan is valid.\n", ""))

    def test_refuses_invalid_plans_like_the_command_line(self):
        for name, text in INVALID.items():
            with self.subTest(name):
                self.assertNotEqual(schema_errors(self.validator, text), [])
                cli = validate_cli(text)
                self.assertEqual(cli.returncode, 1, cli.stdout + cli.stderr)

    def test_refuses_what_the_command_line_only_warns_about(self):
        for name, (text, warning) in SCHEMA_ONLY.items():
            with self.subTest(name):
                self.assertNotEqual(schema_errors(self.validator, text), [])
                cli = validate_cli(text)
                self.assertEqual((cli.returncode, cli.stdout, cli.stderr),
                                 (0, "Plan is valid.\n", warning))


if __name__ == "__main__":
    unittest.main()
