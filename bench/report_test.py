#!/usr/bin/env python3
"""bench/report.py against stand-in benchmark programs: a program that dies mid-run keeps the runs it
finished and gets a row saying it crashed, and every program's temporary folder is gone after it."""
import importlib.util
import os
import stat
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
loader_info = importlib.util.spec_from_file_location("report", os.path.join(HERE, "report.py"))
report = importlib.util.module_from_spec(loader_info)
loader_info.loader.exec_module(report)

RUN_A = '{"name": "BM_A", "run_type": "iteration", "iterations": 3, "real_time": 1.5, "cpu_time": 1.0, ' \
        '"time_unit": "ms", "xRealTime": 40.0}'
COMPLETE = '{"context": {}, "benchmarks": [' + RUN_A + ']}'
# What Google Benchmark's JSON reporter has written when the program dies in its second benchmark.
CUT_OFF = '{\n  "context": {"date": "x"},\n  "benchmarks": [\n    ' + RUN_A + ',\n    {"name": "BM_B", "real'

# Stand-in program: writes `text` to its results file, leaves a file in its temporary folder, records that
# folder's path, then ends as `ending` says.
PROGRAM = r'''#!/usr/bin/env python3
import os, signal, sys
out = [a.split("=", 1)[1] for a in sys.argv if a.startswith("--benchmark_out=")][0]
open(out, "w").write({text!r})
open(os.path.join(os.environ["TMPDIR"], "left-behind"), "w").write("x")
open({seen!r}, "w").write(os.environ["TMPDIR"])
{ending}
'''


class RunProgramTest(unittest.TestCase):
    CASES = [
        # name, results text, how it ends, runs kept, what the program's row says (None: no such row)
        ("finished", COMPLETE, "sys.exit(0)", ["BM_A"], None),
        ("crashed mid-run", CUT_OFF, "os.kill(os.getpid(), signal.SIGFPE)", ["BM_A"],
         ["crashed (SIGFPE)", "cut off"]),
        ("nothing written", "", "os.kill(os.getpid(), signal.SIGSEGV)", [], ["crashed (SIGSEGV)"]),
        ("failed after finishing", COMPLETE, "sys.exit(3)", ["BM_A"], ["exit status 3"]),
    ]

    def test_rows_for_each_ending(self):
        for name, text, ending, kept, says in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                seen = os.path.join(folder, "tmpdir.txt")
                program = os.path.join(folder, "program")
                with open(program, "w") as f:
                    f.write(PROGRAM.format(text=text, seen=seen, ending=ending))
                os.chmod(program, stat.S_IRWXU)

                rows = report.run_program("stand_in", program, folder, folder, "")

                runs = [r for r in rows if r["benchmark"] != "(program)"]
                self.assertEqual([r["benchmark"] for r in runs], kept)
                for r in runs:
                    self.assertEqual(r["counters"], {"xRealTime": 40.0})
                    self.assertIsNone(r["error"])
                program_rows = [r for r in rows if r["benchmark"] == "(program)"]
                if says is None:
                    self.assertEqual(program_rows, [])
                else:
                    self.assertEqual(len(program_rows), 1)
                    for words in says:
                        self.assertIn(words, program_rows[0]["error"])
                with open(seen) as f:
                    self.assertFalse(os.path.exists(f.read()), "the program's temporary folder is left")
                # The table is still written with every row.
                self.assertEqual(report.markdown(rows, {"commit": "c", "host": "h", "cores": 1, "date": "d"})
                                 .count("| stand_in |"), len(rows))


if __name__ == "__main__":
    unittest.main(verbosity=2)
