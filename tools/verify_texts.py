"""Texts on which verify_pack.py compares the program's token ids with a model's own tokenizer.

The tokenizer tests' cases, captions of the kind people type to find their photos, punctuation,
scripts other than Latin, and texts longer than any model reads. Every text is valid Unicode
without NUL, so that it can be passed to the pack tool as a command-line argument.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The cases of the C++ tokenizer tests that are valid Unicode.
TOKENIZER_CASES = [
    "",
    "a photograph",
    "A PhOtOgRaPh Of A CaT",
    "it's what they'd've said, isn't it? we'll see. I'm here; you're there",
    "don''t 'sup 'S",
    "1234 apples and 3.14159 pies, 10,000 kcal",
    "wow!!! ... ?!?! --- (hello) [x] {y} <z>",
    "caf\u00e9 cafe\u0301 na\u00efve \u00c5ngstr\u00f6m",
    "\u041c\u043e\u0441\u043a\u0432\u0430 \u0394\u0399\u039f\u03a3 \u6771\u4eac\u30bf\u30ef\u30fc \u0627\u0644\u0642\u0627\u0647\u0631\u0629",
    "\U0001F431\U0001F436 party \U0001F389\U0001F468\u200D\U0001F469\u200D\U0001F467 \u2764\uFE0F",
    "fish &amp; chips &amp;amp; &amp;lt;b&amp;gt; &#38;amp; &#x26;quot; &lt;tag&gt; &quot;q&quot; &apos;a&apos;",
    "&#65;&#x42;&#X63; &#128; &#150; &#0; &#x110000; &#xD800; &#99999999999999999999; &#; &#x; &ampx &AMP;",
    "##",
    "#@home #hashtag ## # @ #:",
    "tabs\tand\nnew\r\nlines\u00a0nbsp\u3000ideographic\u2003em   many   spaces  ",
    "<|startoftext|>hello<|endoftext|> world",
    "\u2160\u2161 \u00bd \u0663\u0664 x\u00b2",
    "a\u180eb x\u200by p\u2060q \u00ad",
    "word " * 80,
    "a" * 300,
    "\U0001F600" * 40,
    "supercalifragilistic " * 20,
    "A Dog On The BEACH",
    "  a\tdog  ",
    "fish &amp;amp; chips",
    "   \t\n ",
    "cat " * 100,
    # The SentencePiece fixture's samples.
    "two dogs   playing on the  beach",
    " leading and trailing spaces ",
    "tabs\tstay\tas they are\nand line breaks too",
    "<photo> of ondalux on the river",
    "caf\u00e9 na\u00efve \u00e5ngstr\u00f6m",
    "\u6771\u4eac\u30bf\u30ef\u30fc \U0001F431\U0001F389",
    "numbers 12345 and 3.14",
    "punctuation!!! ... ?!",
    "sunsetsunrise mountainsriver",
    "x",
    "\u2581already marked",
    " ".join(["word"] * 80),
]

CAPTIONS = [
    "a cat sleeping on a sofa", "a black dog running through a field", "two children building a sandcastle",
    "sunset over the sea", "a cup of coffee on a wooden table", "a rocket launching at night",
    "a man holding a camera", "an astronaut in a white spacesuit", "snow-covered mountains under a blue sky",
    "a red car parked in front of a house", "people walking in a busy street", "a bowl of fresh fruit",
    "a birthday cake with candles", "an old stone bridge over a river", "a bicycle leaning against a wall",
    "a close-up of a sunflower", "a plate of spaghetti with tomato sauce", "a group of friends at a party",
    "a lighthouse on a rocky coast", "a forest path in autumn", "a city skyline at dusk",
    "a dog catching a frisbee", "a baby laughing", "a wedding couple dancing", "a train crossing a viaduct",
    "a sailboat on a calm lake", "a portrait of an old woman", "a kitten playing with yarn",
    "a horse grazing in a meadow", "fireworks over the harbour", "a snowy street with parked cars",
    "a desk with a laptop and a notebook", "a beach with palm trees", "a waterfall in the jungle",
    "a market stall selling vegetables", "a cathedral interior", "a child on a swing",
    "a plane taking off", "a mug of hot chocolate with marshmallows", "the northern lights",
    "receipt from the grocery store", "screenshot of a chat", "whiteboard with notes from the meeting",
    "passport photo", "the view from the hotel window", "grandma's garden in June",
    "my new bike", "our trip to the coast, day 3", "holiday photos 2019", "IMG_2041",
    "a photo of a cat", "a photo of a dog", "a photo of food", "a photo of a document",
    "a photo of a landscape", "a photo of people", "a photo of a building", "a photo of a car",
    "a selfie", "a screenshot", "a meme", "a drawing", "a map", "a chart", "a handwritten letter",
    "Golden retriever puppy", "Eiffel Tower at night", "New York City in the rain", "Mount Fuji",
    "The Great Wall", "Christmas tree with presents", "Halloween pumpkins", "Easter eggs",
    "A photo taken with a fisheye lens", "black and white photo of a street", "long exposure of a highway",
    "macro shot of a bee on a flower", "drone view of a village", "underwater photo of a turtle",
    "blurry photo of a concert", "overexposed photo of the sky", "a dark room lit by candles",
    "moon over the hills", "coins on a table", "a microscope image of cells", "bricks in a wall",
    "gravel on the ground", "green grass", "a clock on the wall", "the Hubble deep field",
    "a retina scan", "a scanned page of text", "a raccoon", "people climbing stairs",
    "Grace Hopper in uniform", "a motorcycle in a garage", "a stained glass window",
    "a cow in the Alps", "a fox in the snow", "an owl at night", "penguins on the ice",
    "a jellyfish", "a tiger in the zoo", "a parrot on a branch", "elephants at a waterhole",
]

PUNCTUATION = [
    "cat!", "cat?", "cat...", "cat,dog;bird:fish", "\"quoted\" words", "'single' quotes",
    "\u201csmart quotes\u201d and \u2018apostrophes\u2019", "dash - en\u2013dash \u2014 em-dash",
    "hyphen-ated well-known state-of-the-art", "e-mail: someone@example.com", "https://example.com/a?b=c&d=e",
    "C:\\Users\\photos\\2020", "/home/me/Pictures/*.jpg", "50% off!", "$5.99 or \u20ac4,50 or \u00a33",
    "#sunset #beach #nofilter", "@friend look at this", "(brackets) [square] {curly} <angle>",
    "a/b\\c|d", "~tilde~ ^caret^ `backtick`", "1st 2nd 3rd 4th", "10:30 am, 12/24/2023",
    "...", "!!!", "???", "-", "_", "a_b_c", "CamelCaseWords", "snake_case_words", "ALL CAPS CAPTION",
    "mIxEd CaSe", "trailing space ", " leading space", "double  space", "tab\tinside",
    "line\nbreak", "\u00bfqu\u00e9 tal?", "\u00a1hola!", "\u00ab guillemets \u00bb", "x\u00b2 + y\u00b2 = z\u00b2",
    "\u2605\u2606\u2665\u2666", "\u00a9 2024 \u00ae \u2122", "\u00b0C and \u00b0F", "\u00bd cup of sugar",
]

NON_LATIN = [
    "\u732b\u304c\u30bd\u30d5\u30a1\u3067\u5bdd\u3066\u3044\u308b", "\u5bcc\u58eb\u5c71\u306e\u5199\u771f",
    "\u4e00\u53ea\u732b\u5728\u6c99\u53d1\u4e0a\u7761\u89c9", "\u5317\u4eac\u7684\u591c\u666f",
    "\uace0\uc591\uc774 \uc0ac\uc9c4", "\uc11c\uc6b8\uc758 \uc57c\uacbd",
    "\u043a\u043e\u0448\u043a\u0430 \u0441\u043f\u0438\u0442 \u043d\u0430 \u0434\u0438\u0432\u0430\u043d\u0435",
    "\u0417\u0438\u043c\u043d\u0438\u0439 \u043b\u0435\u0441", "\u03bc\u03b9\u03b1 \u03b3\u03ac\u03c4\u03b1 \u03c3\u03c4\u03b7\u03bd \u03c0\u03b1\u03c1\u03b1\u03bb\u03af\u03b1",
    "\u0642\u0637\u0629 \u0646\u0627\u0626\u0645\u0629 \u0639\u0644\u0649 \u0627\u0644\u0623\u0631\u064a\u0643\u0629",
    "\u05d7\u05ea\u05d5\u05dc \u05d9\u05e9\u05df \u05e2\u05dc \u05d4\u05e1\u05e4\u05d4",
    "\u092c\u093f\u0932\u094d\u0932\u0940 \u0938\u094b\u092b\u0947 \u092a\u0930 \u0938\u094b \u0930\u0939\u0940 \u0939\u0948",
    "\u0e41\u0e21\u0e27\u0e19\u0e2d\u0e19\u0e1a\u0e19\u0e42\u0e0b\u0e1f\u0e32", "\u10d9\u10d0\u10e2\u10d0",
    "\u0570\u0561\u0575\u0565\u0580\u0565\u0576", "\u1275\u130d\u122d\u129b",
    "m\u00e8o ng\u1ee7 tr\u00ean gh\u1ebf sofa", "\u00e7ocuklar plajda oynuyor", "ein Hund im Schnee, sch\u00f6n",
    "\u017e\u00e1ba v rybn\u00edce", "\u0142\u00f3d\u017a na jeziorze", "cr\u00e8me br\u00fbl\u00e9e",
    "Stra\u00dfe in M\u00fcnchen", "\u00e6\u00f8\u00e5 \u00c6\u00d8\u00c5", "\u0131stanbul \u0130stanbul",
    "\u1f00\u03bb\u03c6\u03b1", "\uff21\uff22\uff23 fullwidth \uff11\uff12\uff13", "\u0627\u0644\u0633\u0644\u0627\u0645 \u0639\u0644\u064a\u0643\u0645 123",
    "\U0001F30A\U0001F3D6\uFE0F\U0001F305", "\U0001F1EF\U0001F1F5 \U0001F1E9\U0001F1EA flags",
]

OVER_LONG = [
    " ".join(CAPTIONS[:30]),
    ", ".join(CAPTIONS[30:70]),
    "a very long description of a photo in which " + "there is a cat and a dog and a bird " * 10,
    "\u732b" * 200,
    "\u043a\u043e\u0448\u043a\u0430 " * 60,
    "!" * 500,
    "a!" * 200,
    "word" * 150,
    "photo of " * 70 + "END",
    " ".join(str(n) for n in range(200)),
    "\U0001F431 " * 80,
    "A Very Long Title Case Caption That Goes On " * 8,
]


def texts():
    """The texts, each once, in a fixed order."""
    out, seen = [], set()
    variants = [t.upper() for t in CAPTIONS[:40]] + ["A photo of " + t for t in CAPTIONS[:40]]
    for t in TOKENIZER_CASES + CAPTIONS + variants + PUNCTUATION + NON_LATIN + OVER_LONG:
        if t not in seen and "\0" not in t:
            seen.add(t)
            out.append(t)
    return out
