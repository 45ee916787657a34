"""Every template of db/ on a running IOC, and the parameter table against them.

Templates: each db/*.template is loaded on aravis's in-process simulated camera
in a real kxioc (iocInit, Channel Access), with the macros its header lists; a
record whose parameter does not exist, or that ends in a LINK alarm, fails the
test. A template planted by the test with a misspelled parameter shows that such
a record is found (kxioc -x takes it with exit status 0).

Coverage: every row of the parameter table (kx-parameter-table) has a record in
some template, or is marked shell-only there; docs/parameters.md lists the table
as kx-parameter-table --markdown prints it.

Run by ctest inside a private network namespace:
  templatesTest.py --kxioc K --epics-bin B --tool table=T [Class]
"""
import glob
import os
import re
import sys
import tempfile
import unittest

import kxiocFixture as kx

DB = os.path.join(kx.TOP, "db")

# The port a template's PORT macro names, by what its header says of it
# ("PORT  the driver's port (aravisConfig's first argument)"): the words that
# tell it, the port, and the command of the test's IOC that makes it (the
# commands run in this order). A template for a port of another kind needs its
# row here.
PORTS = [
    ("aravisConfig's first argument", "ARV1", 'aravisConfig("ARV1", "Fake_1", 1, 0, 0, 0)'),
    ("imageArrayConfig's first argument", "IMAGE1", 'imageArrayConfig("IMAGE1", 2, "ARV1")'),
    ("the consumer's port", "IMAGE1", 'imageArrayConfig("IMAGE1", 2, "ARV1")'),
    ("fileConfig's first argument", "FILE1", 'fileConfig("FILE1", 20, "ARV1")'),
]
# A node of the simulated camera for each type letter of a GC_<letter>_$(FEATURE)
# parameter, for the FEATURE macro of the feature templates.
FEATURES = {"B": "TestBoolean", "C": "TriggerSoftware", "D": "ExposureTimeAbs", "E": "PixelFormat",
            "I": "SensorWidth", "S": "DeviceVendorName"}
PLANTED = "T:planted:Misspelled"


def header_macros(text):
    """{name: description} of the "# Macros:" block at the top of a template."""
    macros = {}
    lines = text.splitlines()
    try:
        start = lines.index("# Macros:") + 1
    except ValueError:
        return macros
    last = None
    for line in lines[start:]:
        m = re.match(r"#   (\w+)\s+(.*)", line)
        if m:
            last = m.group(1)
            macros[last] = m.group(2)
        elif last and re.match(r"#\s{4,}\S", line):
            macros[last] += " " + line[1:].strip()
        else:
            break
    return macros


def macro_values(path, text, commands):
    """The dbLoadRecords macros for one template, and what is missing to load it;
    adds the IOC command that makes its port to commands."""
    stem = os.path.splitext(os.path.basename(path))[0]
    values = {"P": "T:", "R": stem + ":"}
    missing = []
    for name, description in header_macros(text).items():
        if name in values or "(default)" in description:
            continue
        if name == "PORT":
            row = next((r for r in PORTS if r[0] in description), None)
            if row is None:
                missing.append("PORT of an unknown kind (%s): add it to PORTS" % description)
            else:
                values["PORT"] = row[1]
                commands.add(row[2])
        elif name == "FEATURE":
            m = re.search(r"GC_([A-Z])_\$\(FEATURE\)", text)
            if m and m.group(1) in FEATURES:
                values["FEATURE"] = FEATURES[m.group(1)]
            else:
                missing.append("FEATURE of no known type letter: add it to FEATURES")
        else:
            missing.append("macro %s without a default: give it a value in macro_values" % name)
    return values, missing


def linked_parameters(text):
    """The parameter names the links of a template name, macros left as they are."""
    return set(re.findall(r'@asyn\(.*?\)\)?([A-Za-z_$][\w$()]*)"', text))


class Templates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kx-templates-")
        cls.templates = sorted(glob.glob(os.path.join(DB, "*.template")))
        cls.texts = {}
        loads = []
        cls.missing = []
        commands = {PORTS[0][2]}
        for path in cls.templates:
            with open(path) as f:
                text = f.read()
            cls.texts[path] = text
            values, missing = macro_values(path, text, commands)
            cls.missing += ["%s: %s" % (os.path.basename(path), m) for m in missing]
            macros = ",".join("%s=%s" % kv for kv in sorted(values.items()))
            loads.append('dbLoadRecords("%s", "%s")' % (path, macros))
        planted = os.path.join(cls.tmp, "planted.template")
        with open(planted, "w") as f:
            f.write('record(ai, "%s") {\n    field(DTYP, "asynFloat64")\n'
                    '    field(INP, "@asyn(ARV1,0,1)ARAVIS_COMPLETD")\n    field(SCAN, "I/O Intr")\n}\n'
                    % PLANTED)
        loads.append('dbLoadRecords("%s")' % planted)
        ports = []
        for _, _, line in PORTS:
            if line in commands and line not in ports:
                ports.append(line)
        # Templates include others from their own directory.
        script = "\n".join(['epicsEnvSet("EPICS_DB_INCLUDE_PATH", "%s")' % DB] + ports + loads +
                           ["iocInit", "echo RECORDS-BEGIN", "dbl", "echo RECORDS-END"])
        cls.ioc = kx.Ioc(script + "\n", cwd=cls.tmp)
        cls.ioc.wait_output(r"RECORDS-END", timeout=60)
        out = cls.ioc.output()
        listing = out[out.index("RECORDS-BEGIN"):out.index("RECORDS-END")]
        cls.records = [r for r in listing.split() if r.startswith("T:")]

    @classmethod
    def tearDownClass(cls):
        cls.ioc.stop()
        cls.ioc.cleanup()

    def alarm_status(self, records):
        """{record: STAT} through Channel Access."""
        status = {}
        for i in range(0, len(records), 100):
            chunk = records[i:i + 100]
            values = kx.tool("caget", "-t", "-w", "10", *[r + ".STAT" for r in chunk]).splitlines()
            self.assertEqual(len(values), len(chunk), values)
            status.update(zip(chunk, (v.strip() for v in values)))
        return status

    def test_every_template_loads_with_its_macros(self):
        self.assertEqual(self.missing, [])
        self.assertNotRegex(self.ioc.output(), r"(?m)macro \S+ is undefined|^(Error|ERROR)\b|dbLoadRecords.*fail")
        for path in self.templates:
            stem = os.path.splitext(os.path.basename(path))[0]
            self.assertTrue(any(r.startswith("T:%s:" % stem) for r in self.records),
                            "%s loaded no record" % stem)

    def test_no_record_with_a_bad_link(self):
        status = self.alarm_status(self.records)
        link_alarms = sorted(r for r, s in status.items() if s == "LINK")
        # The planted misspelling is found, and nothing else.
        self.assertEqual(link_alarms, [PLANTED])
        complaints = re.findall(r"^(\S+) \(DTYP [^)]*\): (.*)$", self.ioc.output(), re.M)
        self.assertEqual([c[0] for c in complaints], [PLANTED], complaints)
        self.assertIn("ARAVIS_COMPLETD", complaints[0][1])

    def test_every_parameter_has_a_record_or_is_shell_only(self):
        linked = set()
        for text in self.texts.values():
            linked |= linked_parameters(text)
        rows = [line.split("\t") for line in kx.tool(kx.TOOLS["table"]).splitlines()]
        self.assertGreater(len(rows), 50)
        without = [r[0] for r in rows if r[5] == "record" and r[0] not in linked]
        self.assertEqual(without, [], "parameters without a record and not shell-only")
        # A shell-only parameter that gained a record is no longer shell-only.
        shell = [r[0] for r in rows if r[5] == "shell" and r[0] in linked]
        self.assertEqual(shell, [], "shell-only parameters with a record")

    def test_documentation_lists_the_table(self):
        marker = "<!-- kx-parameter-table --markdown -->\n"
        with open(os.path.join(kx.TOP, "docs", "parameters.md")) as f:
            doc = f.read()
        self.assertIn(marker, doc)
        listed = doc[doc.index(marker) + len(marker):].split("\n\n")[0].strip()
        self.assertEqual(listed, kx.tool(kx.TOOLS["table"], "--markdown").strip(),
                         "docs/parameters.md: the list differs from kx-parameter-table --markdown")


if __name__ == "__main__":
    rest = kx.configure(sys.argv[1:])
    unittest.main(argv=[sys.argv[0], "-v", *rest])
