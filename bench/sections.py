"""The results of a benchmark script: its own file, and the same text as its
section of bench/RESULTS.md, between markers that name the file, replaced on
every run (added before the ratios chart the first time)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def publish(own_file, text):
    with open(own_file, "w") as f:
        f.write(text)
    print(text)
    name = os.path.basename(own_file)
    begin, end = "<!-- %s begins -->" % name, "<!-- %s ends -->" % name
    results = os.path.join(HERE, "RESULTS.md")
    with open(results) as f:
        current = f.read()
    block = "%s\n%s%s\n" % (begin, text, end)
    if begin in current:
        current = current[:current.index(begin)] + block + current[current.index(end) + len(end) + 1:]
    else:
        current = current.replace("![ratios](ratios.png)", block + "\n![ratios](ratios.png)")
    with open(results, "w") as f:
        f.write(current)
