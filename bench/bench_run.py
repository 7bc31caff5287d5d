"""Client.run against a Python script doing the same work with zipfile, PyYAML, cryptography and
grpcio stubs generated from proto/: find and read the project file, zip the folder in memory
(Deflate level 6, fixed times and modes), fetch the organization key once, encrypt the secrets
with RSA-OAEP/SHA-256, submit CodeSnapshotRun and follow the run's events to its end.

1. A 20-file project with 3 secret parameters: best of several rounds, the stand-in's handler time
   for the unary calls subtracted from both (client-side work).
2. A 200 MB project: one run each, in its own process, wall time (stand-in included, the same for
   both) and the process's peak memory above what it held before the run.
3. The project files that hold the most memory inside every bound of the reader (worst_project_file,
   with long names and tags; kept_text_project_files, with defaults that their types cannot take,
   three of them also with as many nodes as the node bound lets, one of those anchored; and
   bound_project_files, with one text repeated by aliases up to the text bound, and with anchored
   declarations up to the node bound, tags and text at theirs), and the runs whose other inputs hold
   the most (input_cases: `args` of 64 MiB, ASCII and not; a parameter's value of 64 MiB that is not
   ASCII; a 64 MiB incompressible file beside the project file; 16 secret values under a key name
   near the answer's 4 MiB limit; a 1.25 MiB file whose sending phase is the larger one):
   `run(detach=True)` in a fresh process per round, rounds interleaved, the peak resident memory
   above the resident memory just before the call (the peak is reset then, the inputs made before)
   and the process's CPU time for the call, median with min and max, and how the call ended (a file
   that is refused is reported with its error), and each file's bytes, nodes, scalar text and tags
   as PyYAML's composer counts them. morvane alone: PyYAML's safe_load refuses an application tag.
   Beside each peak, the README's bound for that case (memory_bound: the file's size and nodes with
   aliases expanded, the project's name, and every other input); the benchmark exits non-zero when
   a peak passes its bound. The allocator's environment settings are printed: they move the peaks.

Run: python3 bench/bench_run.py [--worst-only]     Environment: BENCH_WORST_ROUNDS (default 5).
"""

import base64
import io
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
import zipfile
from typing import NamedTuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cpp"))

from peer_support import generated_protocol  # noqa: E402
from standin.run_jobs import STANDIN_PUBLIC_KEY  # noqa: E402

ROUNDS = 15
PROJECT_ID = "3f1c2a9e-5b7d-4c2e-9a1f-0d6e8b4c7a21"
SECRETS = {"token_a": "alpha-secret", "token_b": "bravo-secret-" + "x" * 40, "token_c": "charlie"}
PROJECT_FILE = f"""project:
  id: {PROJECT_ID}
  name: bench
parameters:
  day: {{type: str, default: "2024-01-01"}}
  limit: {{type: int, default: 100}}
""" + "".join(f"  {name}: {{type: secret}}\n" for name in SECRETS)
KEPT = (".py", ".sql")


def make_small_project(root):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "morvane_project.yml"), "w") as f:
        f.write(PROJECT_FILE)
    rng = random.Random(1)
    for i in range(10):
        body = "".join(f"def step_{i}_{k}(ctx):\n    return ctx.table('t{rng.randrange(1000)}').filter('x > {k}')\n\n"
                       for k in range(60))
        with open(os.path.join(root, f"model_{i:02d}.py"), "w") as f:
            f.write(body)
    for i in range(9):
        body = "".join(f"SELECT c{k}, SUM(v{rng.randrange(50)}) FROM s.t{i} WHERE d = '{{{{ day }}}}' GROUP BY c{k};\n"
                       for k in range(80))
        with open(os.path.join(root, f"query_{i:02d}.sql"), "w") as f:
            f.write(body)
    with open(os.path.join(root, "README.md"), "w") as f:
        f.write("not packed\n")


def make_large_project(root, total=200 * 1024 * 1024, files=20):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "morvane_project.yml"), "w") as f:
        f.write(PROJECT_FILE)
    rng = random.Random(2)
    size = total // files
    for i in range(files):
        with open(os.path.join(root, f"big_{i:02d}.sql"), "wb") as f:
            written = 0
            while written < size:
                # Half repetitive SQL, half base64 noise: about 2.5:1 under Deflate.
                chunk = (b"SELECT a, b, c FROM s.t WHERE d = 1;\n" * 900)[:32768]
                chunk += base64.b64encode(rng.randbytes(24576))
                f.write(chunk[: size - written])
                written += len(chunk)


# Nodes of the document, counted as the reader counts them (aliases expanded), at most.
NODE_BOUND = 100_000
# gRPC's receive limit for one answer of the job service.
ANSWER_LIMIT = 4 << 20
# The ceiling of glibc's dynamic mmap threshold on a 64-bit system (its DEFAULT_MMAP_THRESHOLD_MAX).
MMAP_THRESHOLD_MAX = 32 << 20
# A secret value's cipher text: one RSA-OAEP block of the stand-in's 2048-bit key, in base64.
CIPHER_BYTES = 344
# The run's answer besides what it echoes: the job's id, the snapshot's id and URI, the user's name,
# the project's id and the echoed flags.
RUN_ANSWER_OTHER = 1 << 10
# The organization's answer besides the key's name: the key's PEM document (451 bytes for 2048 bits),
# the organization's and the user's ids and names.
INFO_ANSWER_OTHER = 2 << 10


def text_bound(size):
    """Bytes of the scalars' texts (aliases expanded, and the texts kept for defaults that their types
    cannot take) that the reader lets a file of `size` bytes hold."""
    return 2 * size + (16 << 20)


def tag_bound(size):
    """Bytes of tags that the reader lets a file of `size` bytes build."""
    return 8 * size + (64 << 10)


def grown_capacity(content):
    """The capacity of a libyaml string once it holds `content` bytes: from 16 bytes, doubled while it
    has room for fewer than the bytes it holds and 5 more. Each doubling zeroes the new half, so the
    whole capacity is resident."""
    capacity = 16
    while capacity <= content + 5:
        capacity *= 2
    return capacity


def libyaml_buffer(size):
    """The largest one buffer libyaml grows for a file of `size` bytes: the text of its longest scalar,
    at most 1.5 times the bytes that write it (a \\L escape writes 3 bytes of text with 2)."""
    return grown_capacity(3 * size // 2)


def libyaml_buffers(size):
    """libyaml's three buffers for the scalar it scans, at most, in a file of `size` bytes: the
    scalar's text, the spaces pending and the line breaks pending (grown_capacity each; all three
    are held until the scalar ends). A run of W spaces grows the spaces' buffer to hold W, a run of B
    line breaks the breaks' buffer to hold B; both then join the text, with the rest of the file at
    1.5 bytes of text for each byte. The largest sum of the three over the runs that fit the file:
    at most 4 times its size (64 MiB for 16 MiB)."""
    def least(capacity):  # the fewest bytes that grow a buffer to `capacity`
        return max(0, capacity // 2 - 5) if capacity > 16 else 0

    capacities = [16 << k for k in range(48) if least(16 << k) <= size]
    best = 0
    for spaces in capacities:
        for breaks in capacities:
            pending = least(spaces) + least(breaks)
            if pending <= size:
                best = max(best, spaces + breaks + grown_capacity(pending + 3 * (size - pending) // 2))
    return best


def deflate_bound(size):
    """zlib's deflateBound for `size` bytes: Deflate's worst case, stored blocks for incompressible data."""
    return size + (size >> 12) + (size >> 14) + (size >> 25) + 13


def archive_bound(size):
    """The most bytes of an archive that holds the project file of `size` bytes alone: Deflate's worst
    case, the entry's headers and the archive's end."""
    return deflate_bound(size) + (1 << 10)


def entry_bound(name, size):
    """The bytes a further file of `size` bytes named `name` adds to the archive: Deflate's worst case,
    its local and central headers (each with its name and a Zip64 extra field) and a data descriptor."""
    return deflate_bound(size) + 2 * len(name.encode()) + 256


def text_bytes(spec):
    """The UTF-8 bytes of a text that a case describes (see text_of)."""
    if isinstance(spec, dict):
        return len(spec["repeat"].encode()) * spec["count"]
    return len(spec.encode())


def text_of(spec):
    """A text that a case describes: a str as it stands, or {"repeat": s, "count": n} for s * n."""
    return spec["repeat"] * spec["count"] if isinstance(spec, dict) else spec


def answer_held(size):
    """What a job-service answer of `size` bytes holds at most: gRPC's buffer, the wire copy that is
    decoded and the decoded message, within gRPC's receive limit; past it, the whole answer once,
    read before it is refused."""
    return 3 * size if size <= ANSWER_LIMIT else size


def glibc_kept(blocks):
    """What glibc may still hold of blocks freed before the run sends, `blocks` being the sizes of the
    largest ones. A block of its mmap threshold or more goes back to the system when freed; a smaller
    one stays in the heap, whose free top glibc gives back only past its trim threshold, twice the
    mmap threshold. The mmap threshold starts at 128 KiB and rises to the size of each mmapped block
    freed that is 32 MiB or less (a larger one leaves it), so it ends at the largest such block, and
    the heap may keep twice that: here, twice the largest of `blocks` that is at most 32 MiB (in a
    process that freed larger blocks before, 64 MiB at most). The holes that small blocks leave
    below blocks still held are counted in each node's and each value's bytes."""
    return 2 * max([b for b in blocks if b <= MMAP_THRESHOLD_MAX], default=128 << 10)


def memory_bound(file):
    """The README's bound on the memory that run() holds for a case (WorstFile): the larger of two
    phases, plus what is held through both, each row of the README's table a term:
    - Reading the project file of `size` bytes: the file; the tree's texts, the anchors' names and
      libyaml's copies of %TAG prefixes, 1.5 bytes at most for every byte of the file; the tags; the
      texts the reading copies out of the tree, within the text bound; libyaml's three buffers
      (libyaml_buffers), freed as the scalar ends but counted as if the allocator kept them.
    - Packing, resolving and sending: the archive (the project file's entry and the folder's other
      files) and the texts sent of the project file (names, defaults, the project's name, within the
      text bound), each held in the request and once more serialized; what glibc kept of the blocks
      freed before (glibc_kept); the run's answer (answer_held), which echoes `ref`, `namespace`, `preview` and the
      project's name; for secret values given, the organization's answer (answer_held: the key's
      name, its PEM document and the rest) and, for each, its cipher text and the key's name, each
      twice (in the request, then serialized).
    - Through both: for each node 512 bytes (a 136-byte Node in a make_shared block: 160 bytes
      allocated; its slot in its parent, 16 bytes, 32 with a vector's spare capacity; the allocations
      of its text and its tag beyond their bytes, 24 each; an anchor's entry, 112, and its name's
      allocation, 24; half a declaration, which takes at least 2 nodes: its map entry, 240, and the
      allocations of its name and texts, 24 each: 508 bytes; a parameter's request message and its
      slot in the request, about 430 bytes for a declaration, come when the tree is gone); for each
      name given, `None` values included, the caller's map entry (112 and 16 of buckets), the
      allocations of its name and value (24 each) and the name's bytes: 176 bytes and the name; each
      value given, twice its UTF-8 bytes (in the request, then serialized; a str that is not ASCII is
      converted through a bytes object, freed once the copy is made, so twice at most then too);
      `args`, twice each name and value, and 256 bytes for each entry (its map node, then the
      request's); `ref`, `namespace` and `preview`, twice each; and a fixed part of 3 MiB: the
      job-service channel and its threads, zlib's Deflate state (2.5 MiB measured for a one-line
      project file)."""
    size = len(file.text.encode())
    inputs = file.inputs or {}
    reading = size + 3 * size // 2 + tag_bound(size) + text_bound(size) + libyaml_buffers(size)

    echoed = sum(text_bytes(inputs[k]) for k in ("ref", "namespace", "preview") if k in inputs)
    archive = archive_bound(size) + sum(entry_bound(name, length)
                                        for name, (_, length) in inputs.get("files", {}).items())
    sending = 2 * (archive + text_bound(size)) + answer_held(echoed + file.project_name + RUN_ANSWER_OTHER)
    values = {name: "v" for name in file.given}
    values.update(inputs.get("parameters", {}))
    secrets = inputs.get("secrets", {})
    values.update(secrets)
    # The blocks freed before the run sends: the reading's (the file's bytes, the tree's texts and
    # libyaml's buffers, none larger than libyaml_buffer), the archive's as it grows (each smaller
    # than the archive), the organization's answer, and each name or text given that is not ASCII,
    # converted through a bytes object of its UTF-8 bytes.
    texts = list(values) + [v for v in values.values() if v is not None] + [inputs[k] for k in (
        "ref", "namespace", "preview") if k in inputs] + [t for entry in inputs.get("args", {}).items() for t in entry]
    freed = [min(libyaml_buffer(size), MMAP_THRESHOLD_MAX), min(archive, MMAP_THRESHOLD_MAX)]
    freed += [text_bytes(t) for t in texts if not (t["repeat"] if isinstance(t, dict) else t).isascii()]
    if secrets:
        key_name = text_bytes(inputs.get("key_name", "standin"))
        sending += answer_held(key_name + INFO_ANSWER_OTHER) + len(secrets) * 2 * (CIPHER_BYTES + key_name)
        freed.append(key_name + INFO_ANSWER_OTHER)
    sending += glibc_kept(freed)

    both = (512 * file.nodes
            + sum(176 + len(name.encode()) + (0 if value is None else 2 * text_bytes(value))
                  for name, value in values.items())
            + sum(2 * (text_bytes(k) + text_bytes(v)) + 256 for k, v in inputs.get("args", {}).items())
            + 2 * echoed + (3 << 20))
    return max(reading, sending) + both


def comment(size):
    """`size` bytes that the reader skips: a comment line, or for 1 byte an empty line."""
    return "#" + " " * (size - 2) + "\n" if size >= 2 else "\n" * size


class WorstFile(NamedTuple):
    """A case of --worst-only: a project file, with what its run and a memory bound for it need: the
    names of the parameters given the value "v" (none: the run takes the file's defaults), and what
    PyYAML's composer counts in it: its nodes and the bytes of its scalars' texts, aliases expanded
    (an alias counts the whole of what it names), the bytes of its tags and of its project's name.
    `inputs` holds the run's other inputs, each text a str or {"repeat": s, "count": n} (text_of):
    "parameters" (name to a text, or None), "secrets" (secret values given, name to text),
    "key_name" (the organization key's name that the stand-in hands out), "args" (name to text),
    "ref", "namespace", "preview" (texts), and "files" (further files of the folder, name to
    ["random", size]: incompressible bytes)."""
    text: str
    given: tuple
    nodes: int
    scalar_text: int
    tags: int
    project_name: int
    inputs: dict = {}


def expanded_counts(text):
    """Nodes and bytes of scalar text of `text`, aliases expanded, bytes of tags, as PyYAML reads
    them, and the bytes of the project's name: an alias is the anchored node object itself, so a
    walk that weighs each node once (by its identity) and gives a collection 1 and its children's
    weights, a mapping's keys and values both, counts every alias as the whole of what it names. Tags
    are counted once for each node written with one, as the parser builds them (an alias builds
    none)."""
    import yaml

    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    tags = sum(len(event.tag.encode()) for event in yaml.parse(text, Loader=loader)
               if getattr(event, "tag", None) is not None)
    weights = {}

    def weigh(node):
        if id(node) not in weights:
            if isinstance(node, yaml.ScalarNode):
                weights[id(node)] = (1, len(node.value.encode()))
            else:
                children = ([c for pair in node.value for c in pair] if isinstance(node, yaml.MappingNode)
                            else node.value)
                nodes, texts = zip(*map(weigh, children)) if children else ((), ())
                weights[id(node)] = (1 + sum(nodes), sum(texts))
        return weights[id(node)]

    def entry(node, key):
        if isinstance(node, yaml.MappingNode):
            for k, v in node.value:
                if isinstance(k, yaml.ScalarNode) and k.value == key:
                    return v
        return None

    root = yaml.compose(text, Loader=loader)
    nodes, scalar_text = weigh(root)
    name = entry(entry(root, "project"), "name")
    return nodes, scalar_text, tags, len(name.value.encode()) if isinstance(name, yaml.ScalarNode) else 0


def counted(text, given=(), nodes=None, inputs=None):
    """The record of `text`, counted by expanded_counts; `nodes` is what its generator derived."""
    counts = expanded_counts(text)
    assert nodes is None or counts[0] == nodes, (counts[0], nodes)
    return WorstFile(text, tuple(given), *counts, inputs or {})


def empty_sequences(count):
    """`e: [[], [], …]`: `count` empty sequences, 4 bytes each, and 2 nodes more (`e` and its sequence)."""
    return "e: [" + ", ".join(["[]"] * count) + "]\n"


def worst_project_file(long_name_in_project, sequences=0):
    """A project file just under 16 MiB inside every bound of the reader, made to hold the most
    memory: a %TAG prefix of about 1 MiB that tags 128 defaults (128 MiB of tags, the bound is 8 bytes
    for every byte of the file), and one name of \\L escapes (2 bytes written, 3 bytes of text), 22 MiB
    of text, that an alias repeats. The long name is a parameter's, and `r` has it as its default; or
    it is the project's name and, through the alias, a parameter's name. With `sequences`, that many
    empty sequences come first, and the name is shorter by their bytes."""
    size = 16 << 20
    prefix = "tag:" + "p" * ((1 << 20) - 72)
    head = f"%TAG !a! {prefix}\n---\n" + (empty_sequences(sequences) if sequences else "")
    tagged = "{default: !a!x y}"
    parameters = "".join(f"  q{i:03d}: {tagged}\n" for i in range(127))
    if long_name_in_project:
        start = f'project:\n  id: {PROJECT_ID}\n  name: &n "'
        end = f'"\nparameters:\n{parameters}  *n : {tagged}\n'
    else:
        start = f'project:\n  id: {PROJECT_ID}\nparameters:\n{parameters}  ? &n "'
        end = f'"\n  : {tagged}\n  r: {{default: *n}}\n'
    room = size - len(head) - len(start) - len(end)
    text = head + start + "\\L" * (room // 2) + end
    assert len(text.encode()) <= size, len(text.encode())
    return text


# worst_project_file(False) has 523 nodes: with `e` and its sequence, the node bound leaves this many
# empty sequences.
WORST_FILE_SEQUENCES = NODE_BOUND - 525


# A %TAG prefix of 1,010 four-byte characters (12 bytes each as the file writes them): a node
# tagged with it renders as a default's text form of 1,024 characters, about 4 KiB, that a
# declaration keeps where its type cannot take that default.
EMOJI_TAG = "%TAG !e! tag:" + "%F0%9F%98%80" * 1010 + "\n"
# The text kept for a default tagged with it: "TaggedValue { tag: tag:", 1,001 of the tag's
# characters, "...".
EMOJI_KEPT = 23 + 1001 * 4 + 3
MIB_TAG = "%TAG !a! tag:" + "p" * ((1 << 20) - 72) + "\n"
TAGGED_128 = "x: [" + ", ".join(["!a!x y"] * 128) + "]\n"  # 128 MiB of tags under a key no reader keeps


def aliased_invalid_defaults(count):
    """`count` parameters whose defaults are one tagged empty sequence, through an alias."""
    return "  r00000: {default: &t !e!x []}\n" + "".join(f"  r{i:05d}: {{default: *t}}\n" for i in range(1, count))


def anchor_names():
    """Short anchor names, none of them `t`: the digits and capital letters, then pairs of them, and so on."""
    symbols = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    for length in range(1, 5):
        for i in range(len(symbols) ** length):
            name = ""
            for _ in range(length):
                i, digit = divmod(i, len(symbols))
                name += symbols[digit]
            yield name


def scalar_bytes(texts):
    return sum(len(t.encode()) for t in texts)


def kept_text_project_files():
    """Project files inside every bound of the reader that make the declarations keep the most of
    defaults that their types cannot take (each such text is about 4 KiB), by label (WorstFile)."""
    size = 16 << 20
    head = f"project:\n  id: {PROJECT_ID}\n"
    files = {}

    # 0.6 MB: 24,950 declarations (as many as the node bound lets) share one default.
    files["0.6 MB: 24,950 aliases of one invalid default"] = counted(
        EMOJI_TAG + "---\n" + head + "parameters:\n" + aliased_invalid_defaults(24_950))

    # 16 MiB: the same defaults; 128 nodes with 1 MiB tags; 20 secret parameters whose key aliases
    # one text, sized so that the scalars and the one text kept for the shared default fill the
    # text bound to within the 21 bytes of one byte more of the key; one long anchor name fills the file.
    secrets = "".join(f"  s{i:02d}: {{type: secret, key: *k, default: d}}\n" for i in range(20))
    defaults = aliased_invalid_defaults(24_900)
    start = EMOJI_TAG + MIB_TAG + "---\n" + head + TAGGED_128 + 'k: &k "'
    middle = '"\nparameters:\n' + secrets + defaults + "pad: &"
    end = " ~\n"
    other_scalars = (["project", "id", PROJECT_ID, "x"] + ["y"] * 128 + ["k", "parameters", "pad", "~"]
                     + [f"s{i:02d}" for i in range(20)] + ["type", "secret", "key", "default", "d"] * 20
                     + [f"r{i:05d}" for i in range(24_900)] + ["default"] * 24_900)
    budget = text_bound(size)
    # The key's text and its 20 aliases, and the one text kept for the default the r's share.
    key = (budget - scalar_bytes(other_scalars) - EMOJI_KEPT) // 21
    pad = size - len(start) - key - len(middle) - len(end)
    files["16 MiB: aliased invalid defaults, 20 secret keys alias one 2.3 MiB text"] = counted(
        start + "k" * key + middle + "a" * pad + end)

    # 16 MiB: declarations each with an invalid default of its own (a tag of 4 KiB each), and a
    # name of \L escapes (3 bytes of text for 2 written) as the project's name and a parameter's.
    # The texts kept for the defaults take half the text bound, the name, twice, what is left of it;
    # a comment fills the file.
    own_count = budget // 2 // (EMOJI_KEPT + len("r00000") + len("default"))
    own = "".join(f"  r{i:05d}: {{default: !e!x []}}\n" for i in range(own_count))
    start = EMOJI_TAG + "---\n" + f'project:\n  id: {PROJECT_ID}\n  name: &n "'
    end = '"\nparameters:\n  *n : {default: !e!x []}\n' + own
    other_scalars = (["project", "id", PROJECT_ID, "name", "parameters"] + ["default"] * (own_count + 1)
                     + [f"r{i:05d}" for i in range(own_count)])
    escapes = (budget - scalar_bytes(other_scalars) - (own_count + 1) * EMOJI_KEPT) // 6
    named = start + "\\L" * escapes + end
    files[f"16 MiB: {own_count:,} invalid defaults of their own, a {3 * escapes / (1 << 20):.0f} MiB name twice"] = (
        counted(named + comment(size - len(named))))

    # 16 MiB: the 128 tags of 1 MiB, 24,000 aliased invalid defaults, and a 14.4 MiB hexadecimal
    # integer as one default and twice, through an alias, in a sequence default.
    start = EMOJI_TAG + MIB_TAG + "---\n" + head + TAGGED_128 + "parameters:\n  h: {type: int, default: &h 0x"
    end = "}\n  hs: {default: [*h, *h]}\n" + aliased_invalid_defaults(24_000)
    files["16 MiB: a 14.4 MiB integer three times, aliased invalid defaults, every value given"] = counted(
        start + "f" * (size - len(start) - len(end)) + end, ["h", "hs"] + [f"r{i:05d}" for i in range(24_000)])

    # 16 MiB: as many invalid defaults of their own as the text bound can keep (their texts fill it,
    # about 48 MiB), the rest of the tag bound spent on nodes with 1 MiB tags, a comment filling
    # the file; every value given, so the run is submitted.
    kept, own_tag = EMOJI_KEPT, 4 + 1010 * 4 + 1  # a default's text form; its tag
    count = (budget - scalar_bytes(["project", "id", PROJECT_ID, "x", "parameters"]) - 1000) // (kept + 6 + 7)
    tags = (tag_bound(size) - count * own_tag) // ((1 << 20) - 67)
    start = (EMOJI_TAG + MIB_TAG + "---\n" + head + "x: [" + ", ".join(["!a!x y"] * tags) + "]\nparameters:\n"
             + "".join(f"  r{i:05d}: {{default: !e!x []}}\n" for i in range(count)) + "#")
    files["16 MiB: invalid defaults of their own filling the text bound, every value given"] = counted(
        start + " " * (size - len(start) - 1) + "\n", [f"r{i:05d}" for i in range(count)])

    # 16 MiB: the node bound reached and the text bound filled. Each parameter's default is a sequence
    # of its own holding an alias of one tagged empty sequence: 5 nodes, and a kept text of 4,000
    # bytes besides its 13 bytes of names. Empty sequences take the nodes left, a description of \L
    # escapes the bytes left; every value given, so the run is submitted. Anchored: the same with an
    # anchor on each empty sequence and on each parameter's map, `default` key and sequence (the
    # reader keeps an entry for each anchor until the document is read).
    wrapped = 29 + 4 + 991 * 4 + 3  # "Sequence [TaggedValue { tag: " and the tag: 1,024 characters, "..."
    # The root; x, its sequence and its 128; t and e with theirs; project, its map and 4; parameters, its map.
    other_nodes = 143

    def filled_nodes(count, anchored):
        """The file with `count` parameters, and the bytes of text it uses of the bound."""
        anchors = iter(anchor_names())
        anchor = (lambda: f"&{next(anchors)} ") if anchored else (lambda: "")
        sequences = NODE_BOUND - other_nodes - 5 * count
        start = (EMOJI_TAG + MIB_TAG + "---\n" + TAGGED_128 + "t: &t !e!x []\n"
                 + "e: [" + ", ".join(anchor() + "[]" for _ in range(sequences)) + "]\n"
                 + head + '  description: "')
        end = '"\nparameters:\n' + "".join(f"  r{i:05d}: {anchor()}{{{anchor()}default: {anchor()}[*t]}}\n"
                                           for i in range(count))
        escapes = (size - len(start) - len(end)) // 2
        names = ["x"] + ["y"] * 128 + ["t", "e", "project", "id", PROJECT_ID, "description", "parameters"]
        used = scalar_bytes(names) + 3 * escapes + count * (13 + wrapped)
        text = start + "\\L" * escapes + end
        return text, used, text_bound(len(text.encode()))

    for anchored in (False, True):
        # The largest count whose text stays inside the bound: a parameter more takes 4,013 bytes of
        # text more, and about 9 bytes fewer of the description's escapes (3 of them, fewer anchored).
        _, used, bound = filled_nodes(0, anchored)
        count = (bound - used) // (13 + wrapped - 9)
        while (fit := filled_nodes(count, anchored))[1] > fit[2]:
            count -= 1
        while (more := filled_nodes(count + 1, anchored))[1] <= more[2]:
            count, fit = count + 1, more
        label = f"16 MiB: {count:,} invalid defaults of their own, the node and text bounds filled"
        if anchored:
            label += f", {NODE_BOUND - other_nodes - 2 * count:,} anchors"
        files[label + ", every value given"] = counted(fit[0], [f"r{i:05d}" for i in range(count)], NODE_BOUND)
    for label, file in files.items():
        assert len(file.text.encode()) <= size, (label, len(file.text.encode()))
    return files



def shared_default_file(escapes=(16 << 10) // 3, aliases=None):
    """`p0000: {default: &a "…"}`, a str default of `escapes` \\L escapes (3 bytes of text for 2
    written; by default as many as 16 KiB of text holds), and `aliases` declarations more whose
    default is an alias of it: by default as many as the text bound lets, each alias counting the
    whole text. No project name."""
    start = f'project:\n  id: {PROJECT_ID}\nparameters:\n  p0000: {{default: &a "'
    end = '"}\n'
    alias = "  p{:04d}: {{default: *a}}\n"
    fixed = scalar_bytes(["project", "id", PROJECT_ID, "parameters"])
    declared = scalar_bytes(["p0000", "default"]) + 3 * escapes  # each declaration's text, its default's too
    if aliases is None:
        # With n aliases the text is fixed + (1 + n) * declared bytes, and the bound that of a file
        # of written + 23 n bytes: 2 * (written + 23 n) + 16 MiB.
        written = len(start) + 2 * escapes + len(end)
        aliases = (text_bound(written) - fixed - declared) // (declared - 2 * len(alias.format(1)))
    text = start + "\\L" * escapes + end + "".join(alias.format(i) for i in range(1, aliases + 1))
    # The root, project and its map, id and its value, parameters and its map; 4 for each declaration
    # (its name, its map, `default` and the default).
    return counted(text, (), 7 + 4 * (1 + aliases))


def aliased_long_default(escapes=None):
    """16 MiB: `p0`'s str default, anchored, a text of \\L escapes, and `p1` to `p3`, whose defaults
    are aliases of it: by default as many escapes as the text bound holds four times (about 12 MiB of
    text each, written in 8 MiB); a comment fills the file."""
    size = 16 << 20
    start = f'project:\n  id: {PROJECT_ID}\nparameters:\n  p0: {{default: &s "'
    end = '"}\n' + "".join(f"  p{i}: {{default: *s}}\n" for i in range(1, 4))
    if escapes is None:
        names = ["project", "id", PROJECT_ID, "parameters"] + [f"p{i}" for i in range(4)] + ["default"] * 4
        escapes = (text_bound(size) - scalar_bytes(names)) // (4 * 3)
    text = start + "\\L" * escapes + end
    return counted(text + comment(size - len(text)), (), 7 + 4 * 4)


def bare_declarations_others(uses, tagged_defaults):
    """The nodes of bare_declarations_file besides the bare declarations: the root; project, its map,
    id and its value; parameters and its map; 4 for each declaration with a description (its name,
    its map, `description`, the text); and for the tagged nodes, 4 for each declaration they are the
    defaults of, or x, its sequence and the 128."""
    return 1 + 4 + 2 + 4 * sum(uses) + (4 * 128 if tagged_defaults else 2 + 128)


def bare_declarations_count(uses, tagged_defaults):
    """As many bare declarations, 2 nodes each, as the node bound lets."""
    return (NODE_BOUND - bare_declarations_others(uses, tagged_defaults)) // 2


def bare_declarations_file(uses, tagged_defaults=False, every_value=False, count=None, tag_bytes=None,
                           text_step=False):
    """16 MiB at the node, tag and text bounds. In one flow map, `count` bare declarations
    `&<anchor> <name>: &<anchor> ,`: a name and a null value, both anchored, names and anchors of 16
    characters (more than a std::string holds without an allocation of its own); by default as many
    as the node bound lets. 128 nodes `!a!x y` under one %TAG prefix, whose tags of `tag_bytes` each
    (by default) take the tag bound: under a key no reader keeps, or as the defaults of the last 128
    declarations, `tNNN: {default: !a!x y}` (a str default "y", the tag looked through). Then, as
    further declarations' descriptions, one text of \\L escapes for each of `uses`, used that many
    times (anchored once, then aliases): their escapes take the room the file leaves, as many in the
    most used text as the text bound lets, and where the bound is reached first a comment fills the
    file. With `every_value`, the value "v" is given for every parameter. With `text_step`, one escape
    more in the most used text, the file as long (one fewer in the other text, or 2 bytes fewer of
    the comment): past the text bound."""
    size = 16 << 20
    if tag_bytes is None:
        tag_bytes = tag_bound(size) // 128  # 1,049,088 bytes: the bound is a multiple of 128
    directive = "%TAG !a! tag:" + "p" * (tag_bytes - len("tag:x")) + "\n"
    other_nodes = bare_declarations_others(uses, tagged_defaults)
    if count is None:
        count = bare_declarations_count(uses, tagged_defaults)
    names = [f"n{i:015d}" for i in range(count)]
    described = [f"d{i:015d}" for i in range(sum(uses))]
    tagged = [f"t{i:03d}" for i in range(128)] if tagged_defaults else []

    def written(escapes):
        entries = [f"&a{i:015d} {name}: &b{i:015d} " for i, name in enumerate(names)]
        described_names = iter(described)
        for k, (used, n) in enumerate(zip(uses, escapes)):
            entries.append(f'{next(described_names)}: {{description: &c{k:015d} "' + "\\L" * n + '"}')
            entries += [f"{next(described_names)}: {{description: *c{k:015d}}}" for _ in range(used - 1)]
        entries += [f"{name}: {{default: !a!x y}}" for name in tagged]
        return (directive + "---\n" + ("" if tagged_defaults else TAGGED_128) + f"project:\n  id: {PROJECT_ID}\n"
                + "parameters: {" + ", ".join(entries) + "}\n")

    texts = (["project", "id", PROJECT_ID, "parameters"] + names + described + ["description"] * sum(uses)
             + (tagged + ["default"] * 128 if tagged_defaults else ["x"]) + ["y"] * 128)
    left = text_bound(size) - scalar_bytes(texts)  # for the descriptions' escapes, 3 bytes each use
    room = (size - len(written([0] * len(uses)))) // 2  # escapes that the file holds
    if len(uses) == 1:
        escapes = [min(room, left // (3 * uses[0]))]
    else:
        # All of the room, and of it as many in the more used text as the bound lets.
        low, high = uses
        assert high == low + 1 and 3 * low * room <= left
        escapes = [room - (left - 3 * low * room) // 3, (left - 3 * low * room) // 3]
        assert escapes[0] >= 0, escapes
    if text_step:
        escapes[-1] += 1
        if len(uses) > 1:
            escapes[0] -= 1
    text = written(escapes)
    text += comment(size - len(text))
    given = names + described + tagged if every_value else []
    return counted(text, given, other_nodes + 2 * count)


def bound_project_files():
    """Project files at the reader's bounds, run with their defaults or with every value given, by
    label (WorstFile)."""
    files = {}
    a = shared_default_file()
    declarations = (a.nodes - 7) // 4
    files[f"A: {len(a.text.encode()):,} bytes, {declarations:,} declarations whose str default is one 16 KiB text, "
          f"{declarations - 1:,} of them through an alias"] = a
    files["B: 16 MiB, a 12 MiB str default and three aliases of it filling the text bound"] = aliased_long_default()
    for letter, uses, tagged_defaults, every_value in (("C", (2, 3), False, False), ("D", (2, 3), False, True),
                                                       ("E", (3,), True, True), ("F", (2, 3), True, False)):
        label = (f"{letter}: 16 MiB, {bare_declarations_count(uses, tagged_defaults):,} anchored bare declarations, "
                 + ("a description" if len(uses) == 1 else "descriptions") + " used "
                 + " and ".join(map(str, uses)) + " times, 128 " + ("tagged defaults" if tagged_defaults
                                                                   else "skipped tagged nodes")
                 + ", nodes, tags and text at their bounds" + (", every value given" if every_value else ""))
        files[label] = bare_declarations_file(uses, tagged_defaults, every_value)
    return files


def sending_file(size=5 << 18, copies=15, seed=3):
    """A project file of `size` bytes (1.25 MiB by default) whose sending phase holds more than its
    reading: one random printable text, the anchored str default of p000, that `copies` - 1 more
    defaults alias, as long as the text bound lets the copies be (each declaration copies it out of
    the tree, and the request carries every copy); a random comment fills the file, so that its
    archive entry is about its size."""
    rng = random.Random(seed)
    printable = [c for c in map(chr, range(0x20, 0x7f)) if c not in "'\\"]
    start = f"project:\n  id: {PROJECT_ID}\nparameters:\n  p000: {{default: &t '"
    end = "'}\n" + "".join(f"  p{i:03d}: {{default: *t}}\n" for i in range(1, copies))
    others = scalar_bytes(["project", "id", PROJECT_ID, "parameters"] + [f"p{i:03d}" for i in range(copies)]
                          + ["default"] * copies)
    length = (text_bound(size) - others) // copies
    text = start + "".join(rng.choices(printable, k=length)) + end
    text += "#" + "".join(rng.choices(printable, k=size - len(text) - 2)) + "\n"
    # The root, project, its map, id and its value, parameters and its map; 4 for each declaration.
    return counted(text, (), 7 + 4 * copies)


def input_cases():
    """Runs whose other inputs hold the most, by label (WorstFile): `args`, a parameter's value, a
    further file of the folder, the organization key's name in every secret value, and a small file
    whose sending phase is the larger one. Each is submitted and returns a RunState."""
    head = f"project: {{id: {PROJECT_ID}, name: n}}\n"
    size = 64 << 20
    ascii_text = {"repeat": "x", "count": size}
    utf8_text = {"repeat": "é", "count": size // 2}  # 2 bytes each as UTF-8
    secrets = [f"s{i:02d}" for i in range(16)]
    key_name = {"repeat": "k", "count": (4 << 20) - (8 << 10)}  # the organization's answer within 4 MiB
    return {
        "args: one entry of 64 MiB, ASCII": counted(head, inputs={"args": {"k": ascii_text}}),
        "args: one entry of 64 MiB as UTF-8, not ASCII": counted(head, inputs={"args": {"k": utf8_text}}),
        "parameters: a value of 64 MiB as UTF-8, not ASCII": counted(
            head + "parameters: {p: {type: str}}\n", inputs={"parameters": {"p": utf8_text}}),
        "a 64 MiB incompressible model.sql beside a one-line project file": counted(
            head, inputs={"files": {"model.sql": ["random", size]}}),
        "16 secret values, the organization key's name 4 MiB less 8 KiB": counted(
            head + "parameters: {" + ", ".join(f"{s}: {{type: secret}}" for s in secrets) + "}\n",
            inputs={"secrets": {s: "v" for s in secrets}, "key_name": key_name}),
        "1.25 MiB: a random 1.23 MiB str default and 14 aliases of it, the sending phase the larger":
            sending_file(),
    }


# ----- the reference: plain Python doing the same run -----

class Reference:
    def __init__(self, endpoint, api_key):
        import grpc
        from mrvn_proto.commander.service.v2 import messages_pb2, service_pb2_grpc

        self.pb = messages_pb2
        self.channel = grpc.insecure_channel(endpoint.removeprefix("http://"),
                                             options=[("grpc.max_send_message_length", -1)])
        self.stub = service_pb2_grpc.V2CommanderServiceStub(self.channel)
        self.auth = (("authorization", "Bearer " + api_key),)

    def run(self, project_dir, parameters, detach=False):
        import datetime
        import socket
        import uuid

        import yaml
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import padding

        pb = self.pb
        candidates = [os.path.join(project_dir, n) for n in ("morvane_project.yml", "morvane_project.yaml")]
        found = [c for c in candidates if os.path.exists(c)]
        if len(found) != 1:
            raise RuntimeError("no or two project files")
        path = os.path.realpath(found[0])
        with open(path, encoding="utf-8") as f:
            project = yaml.safe_load(f)
        project_id = str(uuid.UUID(str(project["project"]["id"])))
        declared = project.get("parameters") or {}

        root = os.path.dirname(path)
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
            for name in os.listdir(root):
                if not (name.endswith(KEPT) or name in ("morvane_project.yml", "morvane_project.yaml",
                                                        "requirements.txt")):
                    continue
                info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o100644 << 16
                info.create_system = 3
                with open(os.path.join(root, name), "rb") as src, archive.open(info, "w") as dst:
                    while chunk := src.read(1 << 20):
                        dst.write(chunk)

        key = None
        out = []
        for name in sorted(declared):
            decl = declared[name] or {}
            value = parameters.get(name)
            p = pb.Parameter(name=name)
            if value is not None and decl.get("type") == "secret":
                if key is None:
                    org = self.stub.GetMorvaneInfo(pb.GetMorvaneInfoRequest(), metadata=self.auth,
                                                   timeout=30).organization_info
                    key = (org.default_parameter_secret_key,
                           serialization.load_pem_public_key(org.default_parameter_secret_public_key.encode()))
                cipher = key[1].encrypt(f"{project_id}={value}".encode(), padding.OAEP(
                    mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
                p.secret_value.value = base64.b64encode(cipher).decode()
                p.secret_value.key = key[0]
            elif value is not None:
                p.str_value.value = value
            elif decl.get("default") is not None:
                default = decl["default"]
                if decl.get("type") == "int":
                    p.int_value.value = default
                else:
                    p.str_value.value = str(default)
            else:
                continue
            out.append(p)

        request = pb.CodeSnapshotRunRequest(
            job_request_common=pb.JobRequestCommon(client_version="0.1.3", hostname=socket.gethostname()),
            code_snapshot=buffer.getvalue(), project_id=project_id, parameters=out,
            project_name=project["project"].get("name", ""))
        answer = self.stub.CodeSnapshotRun(request, metadata=self.auth, timeout=30)
        job_id = answer.job_response_common.job_id
        state = {"job_id": job_id, "tasks_started": {}, "tasks_stopped": {}, "user_logs": [], "status": None}
        if detach:
            return state
        for message in self.stub.SubscribeLogs(pb.SubscribeLogsRequest(job_id=job_id), metadata=self.auth,
                                               timeout=30):
            event = message.runner_event
            kind = event.WhichOneof("event")
            if kind == "task_start":
                state["tasks_started"][event.task_start.task_id] = event.task_start.timestamp.ToDatetime(
                    tzinfo=datetime.timezone.utc)
            elif kind == "task_completion":
                state["tasks_stopped"][event.task_completion.task_id] = event.task_completion.timestamp.ToDatetime(
                    tzinfo=datetime.timezone.utc)
            elif kind == "runtime_user_log" and event.runtime_user_log.type == 2:
                state["user_logs"].append(event.runtime_user_log.msg)
            elif kind == "job_completion":
                state["status"] = event.job_completion.WhichOneof("outcome")
                break
        return state


def seed_key(standin):
    standin.seed_jobs(info={"organization_info": {"default_parameter_secret_key": "standin",
                                                  "default_parameter_secret_public_key": "<standin public key>"}})


def measure(standin, fn):
    best = None
    for _ in range(ROUNDS):
        since = standin.last_grpc_call_id()
        start = time.perf_counter()
        fn()
        client_side = time.perf_counter() - start - standin.grpc_server_time(since)
        best = client_side if best is None else min(best, client_side)
    return best


def child(which, project_dir, endpoint, api_key):
    """One run of the large project in this process; prints its wall time and peak memory growth."""
    os.environ.update({"MORVANE_API_ENDPOINT": endpoint, "MORVANE_API_KEY": api_key})
    import morvane  # noqa: F401  (both sides load their libraries before the baseline)
    import cryptography.hazmat.primitives.asymmetric.padding  # noqa: F401
    import yaml  # noqa: F401

    with generated_protocol(os.path.join(ROOT, "proto"), "morvane-bench-proto-"):
        ref = Reference(endpoint, api_key)
        client = morvane.Client(client_timeout=600)
        baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.perf_counter()
        if which == "ours":
            state = client.run(project_dir, parameters=dict(SECRETS))
            status = state.job_status
        else:
            status = ref.run(project_dir, dict(SECRETS))["status"]
        wall = time.perf_counter() - start
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(json.dumps({"wall": wall, "peak_mib": (peak - baseline) / 1024, "status": status}))


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def worst_child(project_dir, endpoint, api_key, case_file=""):
    """One detached run of the project in this process, with the inputs that `case_file` (JSON: "given",
    the names of the parameters given the value "v", and the inputs of a WorstFile) describes, all
    made before the call; prints the peak resident memory above the resident memory just before the
    call, the process's CPU time for the call, and how the call ended."""
    os.environ.update({"MORVANE_API_ENDPOINT": endpoint, "MORVANE_API_KEY": api_key})
    import morvane

    case = {}
    if case_file:
        with open(case_file) as f:
            case = json.load(f)
    parameters = {name: "v" for name in case.get("given", [])}
    parameters.update({name: None if value is None else text_of(value)
                       for name, value in case.get("parameters", {}).items()})
    parameters.update({name: text_of(value) for name, value in case.get("secrets", {}).items()})
    options = {key: text_of(case[key]) for key in ("ref", "namespace", "preview") if key in case}
    if "args" in case:
        options["args"] = {name: text_of(value) for name, value in case["args"].items()}
    client = morvane.Client(client_timeout=600)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the peak resident memory starts again from what is resident now
    before = status_kib("VmRSS")
    cpu = time.process_time()
    try:
        state = client.run(project_dir, parameters=parameters or None, detach=True, **options)
        outcome = f"submitted, {type(state).__name__}"
    except Exception as e:  # noqa: BLE001  (the outcome is reported, whatever it is)
        outcome = f"{type(e).__name__}: {str(e)[:100]}"
    cpu = time.process_time() - cpu
    peak = status_kib("VmHWM")
    print(json.dumps({"peak_mib": (peak - before) / 1024, "cpu_s": cpu, "outcome": outcome}))


def write_random(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        for start in range(0, size, 1 << 20):
            f.write(rng.randbytes(min(1 << 20, size - start)))


def describe_inputs(inputs):
    """The run's other inputs in a few words: each one's bytes."""
    parts = []
    for key in ("parameters", "secrets", "args"):
        if key in inputs:
            total = sum(text_bytes(k) + (0 if v is None else text_bytes(v)) for k, v in inputs[key].items())
            parts.append(f"{key} {len(inputs[key])} ({total:,} bytes)")
    for key in ("key_name", "ref", "namespace", "preview"):
        if key in inputs:
            parts.append(f"{key} {text_bytes(inputs[key]):,} bytes")
    for name, (_, size) in inputs.get("files", {}).items():
        parts.append(f"{name} {size:,} random bytes")
    return ", ".join(parts)


def figures(values, unit, digits):
    values = sorted(values)
    return (f"median {values[len(values) // 2]:{digits + 5}.{digits}f} {unit}, min {values[0]:.{digits}f}, "
            f"max {values[-1]:.{digits}f}")


def measure_worst_files(standin, work, env):
    rounds = int(os.environ.get("BENCH_WORST_ROUNDS", "5"))
    files = {"long name as a parameter's name and as r's default": counted(worst_project_file(False), (), 523),
             "long name as the project's name and a parameter's name": counted(worst_project_file(True)),
             f"long name as a parameter's name and as r's default, {WORST_FILE_SEQUENCES:,} empty sequences":
                 counted(worst_project_file(False, WORST_FILE_SEQUENCES), (), NODE_BOUND)}
    files.update(kept_text_project_files())
    files.update(bound_project_files())
    files.update(input_cases())
    folders = {}
    for label, file in files.items():
        folder = os.path.join(work, f"worst-{len(folders)}")
        os.makedirs(folder)
        with open(os.path.join(folder, "morvane_project.yml"), "w") as f:
            f.write(file.text)
        for k, (name, (_, size)) in enumerate(file.inputs.get("files", {}).items()):
            write_random(os.path.join(folder, name), size, k)
        case = ""
        if file.given or file.inputs:
            case = os.path.join(work, f"case-{len(folders)}.json")  # beside the folder: never packed
            with open(case, "w") as f:
                json.dump({"given": file.given, **file.inputs}, f)
        folders[label] = (folder, case)
    peaks = {label: [] for label in files}
    cpu = {label: [] for label in files}
    outcomes = {label: set() for label in files}
    for _ in range(rounds):
        for label, (folder, case) in folders.items():
            standin.reset()
            if "key_name" in files[label].inputs:
                standin.seed_jobs(info={"organization_info": {
                    "id": "o1", "name": "Org", "slug": "org",
                    "default_parameter_secret_key": text_of(files[label].inputs["key_name"]),
                    "default_parameter_secret_public_key": STANDIN_PUBLIC_KEY}})
            line = subprocess.run([sys.executable, __file__, "--worst", folder, env["MORVANE_API_ENDPOINT"],
                                   env["MORVANE_API_KEY"], case], check=True, capture_output=True, text=True).stdout
            result = json.loads(line.strip().splitlines()[-1])
            peaks[label].append(result["peak_mib"])
            cpu[label].append(result["cpu_s"])
            outcomes[label].add(result["outcome"])
    print(f"worst cases, run(detach=True), {rounds} rounds each: peak memory above the call's start, "
          "and the process's CPU time for the call; the README's bound for the case beside its peak:")
    over = []
    for label, file in files.items():
        size = len(file.text.encode())
        given = f", {len(file.given):,} values given" if file.given else ""
        if file.inputs:
            given += f"; {describe_inputs(file.inputs)}"
        bound = memory_bound(file) / (1 << 20)
        if max(peaks[label]) > bound:
            over.append(label)
        print(f"  {label}:\n    {figures(peaks[label], 'MiB', 1)} (bound {bound:.1f} MiB);  "
              f"CPU {figures(cpu[label], 's', 2)}"
              f"\n    {size:,} bytes, {file.nodes:,} nodes, scalar text {file.scalar_text:,} of {text_bound(size):,} "
              f"bytes, tags {file.tags:,} of {tag_bound(size):,} bytes{given}"
              f"\n    ({'; '.join(sorted(outcomes[label]))})")
    settings = sorted(f"{k}={v}" for k, v in os.environ.items() if k.startswith(("MALLOC_", "GLIBC_TUNABLES",
                                                                                  "PYTHONMALLOC")))
    print(f"  allocator settings: {', '.join(settings) or 'none set'}")
    for label in over:
        print(f"  PEAK ABOVE THE README'S BOUND: {label}")
    return not over


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:6])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--worst":
        worst_child(*sys.argv[2:6])
        return
    only_worst = len(sys.argv) > 1 and sys.argv[1] == "--worst-only"
    from standin.client import Standin

    standin = Standin.start("--no-flight")
    work = tempfile.mkdtemp(prefix="morvane-bench-run-")
    try:
        seed_key(standin)
        env = standin.client_env()
        os.environ.update(env)
        import morvane

        if only_worst:
            return measure_worst_files(standin, work, env)
        small = os.path.join(work, "small")
        make_small_project(small)
        client = morvane.Client()
        with generated_protocol(os.path.join(ROOT, "proto"), "morvane-bench-proto-"):
            ref = Reference(env["MORVANE_API_ENDPOINT"], env["MORVANE_API_KEY"])

            def ours():
                state = client.run(small, parameters=dict(SECRETS))
                assert state.job_status == "SUCCESS", state.error

            def theirs():
                state = ref.run(small, dict(SECRETS))
                assert state["status"] == "success", state

            def ours_detached():
                assert client.run(small, parameters=dict(SECRETS), detach=True).job_id

            def theirs_detached():
                assert ref.run(small, dict(SECRETS), detach=True)["job_id"]

            ours(), theirs()  # connections, first-call costs
            ours_t = measure(standin, ours)
            theirs_t = measure(standin, theirs)
            ours_d = measure(standin, ours_detached)
            theirs_d = measure(standin, theirs_detached)
            ref.channel.close()
        print(f"run, 20 files, 3 secrets:  morvane {ours_t * 1e3:7.2f} ms, Python {theirs_t * 1e3:7.2f} ms, "
              f"ratio {theirs_t / ours_t:5.2f}   (goal: at least 1.0)")
        print(f"  up to submission:        morvane {ours_d * 1e3:7.2f} ms, Python {theirs_d * 1e3:7.2f} ms, "
              f"ratio {theirs_d / ours_d:5.2f}   (read, pack, key, encrypt, submit)")
        print("  client-side time: the stand-in's time in its unary handlers is subtracted; the wait for the")
        print("  run's events is paced by the stand-in's stream, the same for both")

        large = os.path.join(work, "large")
        make_large_project(large)
        results = {}
        for which in ("ours", "theirs"):
            standin.reset()
            seed_key(standin)
            line = subprocess.run([sys.executable, __file__, "--child", which, large, env["MORVANE_API_ENDPOINT"],
                                   env["MORVANE_API_KEY"]], check=True, capture_output=True, text=True).stdout
            results[which] = json.loads(line.strip().splitlines()[-1])
            assert results[which]["status"] in ("SUCCESS", "success"), results[which]
        o, t = results["ours"], results["theirs"]
        print(f"run, 200 MB project:       morvane {o['wall']:7.2f} s,  Python {t['wall']:7.2f} s,  "
              f"ratio {t['wall'] / o['wall']:5.2f}   peak memory: morvane {o['peak_mib']:6.0f} MiB, "
              f"Python {t['peak_mib']:6.0f} MiB")
        return measure_worst_files(standin, work, env)
    finally:
        standin.stop()
        import shutil
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    # A worst file whose peak passes the README's bound fails the run.
    sys.exit(0 if main() in (None, True) else 1)
