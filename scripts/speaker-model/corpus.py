#!/usr/bin/env python3
"""Makes the speech corpus the speaker model is trained and measured on.

Every utterance is synthesised here: the festival and flite voices are recorded speakers, espeak-ng
variants add synthetic ones, and sox adds channel variants. Output: 16 kHz mono float32 files and a
manifest "corpus.tsv" (speaker, split, kind, file). Fixed seeds: the same corpus every run.
"""
import concurrent.futures
import os
import random
import subprocess
import sys

SEED = 20261217
WORDS = """time people year way day man thing woman life child world school state family student group
country problem hand part place case week company system program question work government number night
point home water room mother area money story fact month lot right study book eye job word business issue
side kind head house service friend father power hour game line end member law car city community name
president team minute idea kid body information back parent face others level office door health person
art war history party result change morning reason research girl guy moment air teacher force education
foot boy age policy music market sense nation plan college interest death experience effect class control
care field development role effort rate heart drug show leader light voice wife police mind price report
decision son view relationship town road arm difference value building action model season society tax
director position player record paper space ground form event official matter center couple site project
activity star table need court oil situation cost industry figure street image phone data picture practice
piece land product doctor wall patient worker news test movie north love support technology step baby
computer type attention film tree source organization hair window evidence population truth song""".split()

# Letters each language's voices read well, as onsets and vowels of made-up words.
SYLLABLES = {
    "cs": ("b c č d f h ch j k l m n p r ř s š t v z ž".split(), "a e i o u á é í ú y ě".split()),
    "it": ("b c d f g l m n p r s t v z".split(), "a e i o u".split()),
    "fi": ("h j k l m n p r s t v".split(), "a e i o u y ä ö aa ee ii".split()),
    "ca": ("b c d f g l m n p r s t v".split(), "a e i o u à è é".split()),
    "ru": ("б в г д ж з к л м н п р с т ф х ч ш".split(), "а е и о у ы я ю".split()),
    "hi": ("क ग च ज त द न प ब म र ल स ह".split(), ["ा", "ि", "ी", "ु", "े", "ो", ""]),
}

# (speaker, engine, voice, text language, split). Test voices are real and never trained on.
REAL = [
    ("kal", "festival", "kal_diphone", "en", "train"),
    ("slt", "festival", "cmu_us_slt_arctic_hts", "en", "train"),
    ("slt", "flite", "slt", "en", "train"),
    ("awb", "flite", "awb", "en", "train"),
    ("lp", "festival", "lp_diphone", "it", "train"),
    ("krb", "festival", "czech_krb", "cs", "train"),
    ("ph", "festival", "czech_ph", "cs", "train"),
    ("mv", "festival", "hy_fi_mv_diphone", "fi", "train"),
    ("nsh", "festival", "msu_ru_nsh_clunits", "ru", "train"),
    ("ona", "festival", "upc_ca_ona_hts", "ca", "train"),
    ("nsk", "festival", "hindi_NSK_diphone", "hi", "train"),
    ("kdl", "festival", "ked_diphone", "en", "test"),
    ("rms", "flite", "rms", "en", "test"),
    ("dita", "festival", "czech_dita", "cs", "test"),
    ("machac", "festival", "czech_machac", "cs", "test"),
    ("lj", "festival", "suo_fi_lj_diphone", "fi", "test"),
    ("pc", "festival", "pc_diphone", "it", "test"),
]
ESPEAK_VARIANTS = """m1 m2 m3 m4 m5 m6 m7 m8 f1 f2 f3 f4 f5 croak grandpa grandma klatt klatt2 klatt3 klatt4
adam Alex Alicia Andrea Andy Annie antonio aunty belinda benjamin boris caleb david Denis ed edward Gene
gustave Hugo iven iven2 Jacky john Lee linda max Michael michel miguel Mike paul pedro quincy rob robert
steph steph2 Storm travis victor zac norbert sandro shelby""".split()
ESPEAK_LANGS = ["en", "en-us", "de", "fr", "es", "it", "nl", "pt", "pl", "sv"]


def sentence(rng, lang):
    n = rng.randint(6, 11)
    if lang == "en":
        return " ".join(rng.choice(WORDS) for _ in range(n))
    onsets, vowels = SYLLABLES[lang]
    words = []
    for _ in range(n):
        words.append("".join(rng.choice(onsets) + rng.choice(vowels) for _ in range(rng.randint(1, 3))))
    return " ".join(words)


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)


def scheme_text(text):
    return text.replace("\\", " ").replace('"', " ")


# Festival's voices read 8-bit text, in their language's own code page.
ENCODING = {"cs": "iso-8859-2", "fi": "iso-8859-1", "ca": "iso-8859-1", "it": "iso-8859-1"}


def festival_batch(voice, lang, items, tmp):
    """Synthesises (text, wav path) pairs with one festival process."""
    script = os.path.join(tmp, voice + ".scm")
    with open(script, "w", encoding=ENCODING.get(lang, "utf-8")) as f:
        f.write("(voice_%s)\n" % voice)
        for text, wav in items:
            f.write('(set! u (utt.synth (Utterance Text "%s")))\n(utt.save.wave u "%s" \'riff)\n'
                    % (scheme_text(text), wav))
    run(["festival", "-b", script])


def channel(rng, src, dst, clean):
    """Converts to 16 kHz mono float; all but the clean copy get a random channel."""
    effects = []
    if not clean:
        effects += ["tempo", "%.3f" % rng.uniform(0.88, 1.12)]
        effects += ["pitch", "%d" % rng.randint(-60, 60)]
        if rng.random() < 0.6:
            effects += ["sinc", "%d-%d" % (rng.randint(80, 300), rng.randint(3400, 7600))]
        effects += ["gain", "-n", "%.1f" % rng.uniform(-16, -1)]
    effects += ["rate", "16000"]
    out = dst + (".wav" if not clean and rng.random() < 0.7 else ".f32")
    if out.endswith(".wav"):
        run(["sox", src, "-c", "1", "-b", "32", "-e", "float", out] + effects)
        noise = dst + "-noise.wav"
        run(["sox", out, noise, "synth", "whitenoise", "vol", "%.4f" % rng.uniform(0.002, 0.02)])
        run(["sox", "-m", out, noise, "-t", "raw", "-e", "float", "-b", "32", "-c", "1", "-r", "16000",
             dst + ".f32"])
        os.remove(noise)
        os.remove(out)
    else:
        run(["sox", src, "-t", "raw", "-e", "float", "-b", "32", "-c", "1", out] + effects)
    return dst + ".f32"


def main():
    out = os.path.abspath(sys.argv[1])
    per_real = int(os.environ.get("PER_REAL", "60"))
    per_synth = int(os.environ.get("PER_SYNTH", "24"))
    jobs = int(os.environ.get("JOBS", "2"))
    tmp = os.path.join(out, "tmp")
    os.makedirs(tmp, exist_ok=True)
    rng = random.Random(SEED)

    # Synthesis plan: (speaker, split, kind, engine, voice, text, wav).
    plan = []
    for speaker, engine, voice, lang, split in REAL:
        for i in range(per_real):
            wav = os.path.join(tmp, "%s-%s-%03d.wav" % (speaker, voice, i))
            plan.append((speaker, split, "real", engine, voice, sentence(rng, lang), wav, lang))
    for k, variant in enumerate(ESPEAK_VARIANTS):
        lang = ESPEAK_LANGS[k % len(ESPEAK_LANGS)]
        pitch = str(rng.randint(25, 75))
        for i in range(per_synth):
            wav = os.path.join(tmp, "es%02d-%03d.wav" % (k, i))
            text = sentence(rng, "en") if lang.startswith("en") else " ".join(
                rng.choice(WORDS) for _ in range(rng.randint(6, 11)))
            plan.append(("es%02d" % k, "train", "synth", "espeak-ng", lang + "+" + variant + ":" + pitch,
                         text, wav, lang))

    def synth_voice(group):
        engine, voice = group[0][3], group[0][4]
        todo = [p for p in group if not os.path.exists(p[6])]
        if not todo:
            return
        if engine == "festival":
            festival_batch(voice, group[0][7], [(p[5], p[6]) for p in todo], tmp)
        elif engine == "flite":
            for p in todo:
                run(["flite", "-voice", voice, "-t", p[5], "-o", p[6]])
        else:
            lang_variant, pitch = voice.split(":")
            for p in todo:
                run(["espeak-ng", "-v", lang_variant, "-p", pitch, "-w", p[6], p[5]])

    groups = {}
    for p in plan:
        groups.setdefault((p[3], p[4]), []).append(p)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(synth_voice, groups.values()))

    # Channel variants: every utterance once clean and once through a random channel. The recorded
    # training voices also lend two more speakers each, shifted up and down by a few semitones (which
    # moves their formants as well).
    tasks = []
    for n, p in enumerate(plan):
        if not os.path.exists(p[6]) or os.path.getsize(p[6]) < 2000:
            continue
        for v, clean in ((0, True), (1, False)):
            dst = os.path.join(out, "%s-%05d-%d" % (p[0], n, v))
            tasks.append((p, p[0], dst, clean, 0, random.Random("%d-%d-%d" % (SEED, n, v))))
        if p[1] == "train" and p[2] == "real":
            for v, (suffix, cents) in enumerate((("up", 380), ("down", -380)), start=2):
                dst = os.path.join(out, "%s%s-%05d-%d" % (p[0], suffix, n, v))
                tasks.append((p, p[0] + suffix, dst, False, cents, random.Random("%d-%d-%d" % (SEED, n, v))))

    def make(task):
        p, speaker, dst, clean, shift, r = task
        path = dst + ".f32"
        if not os.path.exists(path):
            src = p[6]
            if shift:
                src = dst + "-shifted.wav"
                run(["sox", p[6], src, "pitch", str(shift)])
            channel(r, src, dst, clean)
            if shift:
                os.remove(src)
        kind = p[2] if clean else p[2] + "-channel"
        return "%s\t%s\t%s\t%s\n" % (speaker, p[1], kind + ("-shifted" if shift else ""), path)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        rows = list(pool.map(make, tasks))
    with open(os.path.join(out, "corpus.tsv"), "w") as f:
        f.writelines(rows)
    print("corpus: %d utterances of %d speakers" % (len(rows), len({r.split("\t")[0] for r in rows})))


if __name__ == "__main__":
    main()
