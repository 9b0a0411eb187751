"""Generates texts for every identifier pattern and the service side's match result for each.

Usage: patterns_corpus.py PATTERNS_CPP COUNT SEED CORPUS_OUT EXPECTED_OUT
The patterns are read from the C++ table itself, so both sides use the same texts; "$" is
matched as "\\Z" (end of text only), which is what the system's "$" means.
"""
import json
import random
import re
import sys

src = open(sys.argv[1], encoding="utf-8").read()
patterns = {name: pat for name, pat in
            re.findall(r'const Regex (\w+)\{\s*R"\((.*?)\)"(?:,\s*(?:\{[^{}]*\}|\w+\([^()]*\)))?\}', src, re.S)}
count, seed = int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)

# Characters that the patterns treat specially, plus Unicode letters, digits and spaces.
ALPHABET = list("abcfxyzABFZ0123459-_.:@\\/%+~#?&=[] \t\n") + [
    "\u00e4", "\u00df", "\u0663", "\u0966", "\u00a0", "\u2003", "\u180e", "\u001c", "\u001f",
    "\u0085", "\u3000", "\u2167", "\u00b2", "\u0301", "\U0001d7d8", "\u4e00", "T", "Z", "\r"]

SEEDS = {
    "HARDWARE_ID_REGEX": ["8086", "aBcD", "12345"],
    "VEMO_TIMESTAMP_REGEX": ["2024-01-02 03:04:05", "20240102030405", "2024-01-02T03:04:05",
                             "2024-01-0203:04:05.123", "2024-13-02 03:04:05."],
    "VEMO_DATE_REGEX": ["2024-01-02", "20240102"],
    "FQDN_REGEX": ["host.domain.tld", "a.b.cc", "h.dom--ain.tld", "h.d.tld.", "host.local",
                   "a.b.c", "_h.d.tld", "a.b.cc\n"],
    "USERNAME_REGEX": ["adm\\user", "a@b.c"],
    "HARDWARE_ADDRESS_REGEX": ["00:11:22:aa:bb:cc", "00-11-22-aa-bb-cc", "001122aabbcc",
                               "00:11-22aa:bb-cc", "0011.22aa.bbcc"],
    "NETMASK_REGEX": ["255.255.255.0", "010.1.2.3", "256.1.1.1"],
    "URL_REGEX": ["https://x", "http://a b", "HTTP://x", "ftp://", "s:// x"],
    "VEMO_HOST_KEY_REGEX": ["0123456789abcdef0123456789abcdef"],
    "PRODUCT_VERSION_REGEX": ["1.0", "1.0a" * 9],
    "PACKAGE_VERSION_REGEX": ["1", "12345678901234567"],
    "PRODUCT_ID_REGEX": ["my-prod_1.0", "Prod"],
    "PACKAGE_CUSTOM_NAME_REGEX": ["custom1", "a-b"],
    "PRODUCT_PROPERTY_ID_REGEX": ["prop", "a b"],
    "CONFIG_ID_REGEX": ["clientconfig.depot.id"],
    "GROUP_ID_REGEX": ["group 1", "-g"],
    "OBJECT_ID_REGEX": ["client.domain.tld"],
    "EMAIL_REGEX": ["a.b@c.de", "a@", "a..b@c", ".a@b", "a_@b", "a+b@x-y.z"],
    "DOMAIN_REGEX": ["domain.tld", "a-b.cd", "single", "a.b.c.d"],
    "HOSTNAME_REGEX": ["host-1", "Host"],
    "LICENSE_CONTRACT_ID_REGEX": ["c 1:2"],
    "SOFTWARE_LICENSE_ID_REGEX": ["s-1"],
    "LICENSE_POOL_ID_REGEX": ["p_1"],
    "LANGUAGE_CODE_REGEX": ["de", "de_de", "zh-hant-tw", "deat", "german", "d"],
    "ARCHITECTURE_REGEX": ["x64", "arm", "all\n"],
}


def mutate(text):
    chars = list(text)
    for _ in range(rnd.randint(1, 2)):
        op = rnd.random()
        pos = rnd.randint(0, len(chars))
        if op < 0.4:
            chars.insert(pos, rnd.choice(ALPHABET))
        elif op < 0.7 and chars:
            del chars[min(pos, len(chars) - 1)]
        elif chars:
            chars[min(pos, len(chars) - 1)] = rnd.choice(ALPHABET)
    return "".join(chars)


with open(sys.argv[4], "w", encoding="utf-8") as corpus, \
        open(sys.argv[5], "w", encoding="utf-8") as expected:
    for name, pattern in patterns.items():
        compiled = re.compile(pattern.replace("$", r"\Z") if pattern.endswith("$") else pattern)
        seeds = SEEDS.get(name, [])
        texts = list(seeds)
        for _ in range(count):
            r = rnd.random()
            base = rnd.choice(seeds) if r < 0.7 else rnd.choice(texts) if r < 0.85 else ""
            texts.append(mutate(base) if base else
                         "".join(rnd.choice(ALPHABET) for _ in range(rnd.randint(0, 12))))
        for text in texts:
            m = compiled.match(text)
            corpus.write(json.dumps([name, text], ensure_ascii=False) + "\n")
            expected.write(json.dumps(list((m.group(0),) + m.groups()) if m else None,
                                      ensure_ascii=False, separators=(",", ":")) + "\n")
