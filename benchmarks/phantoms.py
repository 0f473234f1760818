"""Ring phantoms with known truth, for the segmentation quality benchmark.

A phantom is a ring: the wall between two ellipses of the same centre and orientation, on a
background. The ring is rendered with anti-aliasing (4 x 4 samples per pixel) and the scene is
blurred by about 1 px like real optics, so sub-pixel edge positions carry over into the grey
values. Grey levels are made on a 0..255 scale and then stored as uint8, uint16 (12-bit data in
0..4095 or full 16-bit) or float 0..1.

Pixel (i, j) lies at row i, col j; every position here uses that convention. The truth masks hold
the pixels whose centres lie between (wall) or inside (lumen) the continuous boundaries.

    single_frame_cases(seed, count=None) -> list[Case]      (66 round cases by default)
    sequence_cases(seed, count=None)     -> list[Sequence]  (10 sequences by default)
    families()                           -> the shaped families, as real images show rings:
        eccentric lumen, irregular outline, touching neighbour, shading, blur, speckle,
        photon noise, weak lumen edge
    draw(family, seed, index)            -> Case, one frame of a shaped family
    shaped_cases(seed, per_family=12)    -> list[Case]

All are deterministic from the seed. Every case's truth (`Truth`) holds the two boundaries as
star-shaped outlines (radius as a function of angle about their own centres), the centroids of the
filled outer and inner boundary, the equal-area radii, the mean thickness (their difference), the
thinnest and thickest wall along 360 rays from the lumen's centroid, and the wall and lumen masks. `python benchmarks/phantoms.py [--seed N]` lists the cases.
"""
from __future__ import annotations

import argparse
import dataclasses
import math
from dataclasses import dataclass

import numpy as np
from scipy import ndimage

NOISE_LEVELS = (5.0, 15.0, 25.0)
BACKGROUNDS = ("smooth", "speckle")
POLARITIES = ("bright", "dark")
FRAME_SIZES = (128, 256, 512)
OUTER_RADII = (10.0, 20.0, 35.0)
STORAGE_KINDS = ("uint8", "uint12", "uint16", "float")
CLICK_OFFSETS = (0.0, 2.0, 5.0)
CLICK_SCALES = (0.8, 1.0, 1.2, 1.3)

AXIS_RATIO = 1.15
SUPERSAMPLE = 4
EDGE_BLUR = 1.0          # px, Gaussian sigma of the optics
FADE_FLOOR = 0.15        # share of the wall's contrast left in the middle of a faded sector
SPECKLE_SHAPE = 6.0      # gamma shape of the speckle (mean 1, spread 1 / sqrt(shape) before blur)
SPECKLE_BLUR = 0.8       # px, speckle grain
INTERIOR_MARGIN = 12.0   # px between the ring and the frame border unless placed near the border
STORAGE_MAX = {"uint8": 255, "uint12": 4095, "uint16": 65535}


@dataclass(frozen=True)
class Ring:
    """A ring's continuous geometry. Axes are (a, b) semi-axes; a points along `angle`, radians
    from the column axis towards the row axis."""
    center: tuple
    outer_axes: tuple
    inner_axes: tuple
    angle: float = 0.0

    @property
    def outer_radius(self):
        """Equal-area radius of the outer ellipse."""
        return math.sqrt(self.outer_axes[0] * self.outer_axes[1])

    @property
    def inner_radius(self):
        return math.sqrt(self.inner_axes[0] * self.inner_axes[1])

    @property
    def thickness(self):
        return self.outer_radius - self.inner_radius

    def half_extent(self):
        """Half height and half width of the outer ellipse's bounding box."""
        a, b = self.outer_axes
        s, c = math.sin(self.angle), math.cos(self.angle)
        return math.hypot(a * s, b * c), math.hypot(a * c, b * s)

    def moved(self, center):
        return dataclasses.replace(self, center=(float(center[0]), float(center[1])))

    def inside(self, rows, cols, axes):
        """Whether the points (rows, cols) lie inside the ellipse with these semi-axes."""
        dr, dc = rows - self.center[0], cols - self.center[1]
        s, c = math.sin(self.angle), math.cos(self.angle)
        u, v = dr * s + dc * c, dr * c - dc * s
        return (u / axes[0]) ** 2 + (v / axes[1]) ** 2 <= 1.0


@dataclass(frozen=True)
class Outline:
    """A star-shaped closed boundary about `center`: in direction theta (radians from the column
    axis towards the row axis) it lies at radius_at(theta), an ellipse of semi-axes
    (radius * stretch, radius / stretch) along `angle`, times 1 + sum(amp * cos(k * (theta - phase)))
    over the harmonics (k, amp, phase)."""
    center: tuple
    radius: float
    harmonics: tuple = ()
    stretch: float = 1.0
    angle: float = 0.0

    def radius_at(self, theta):
        a, b = self.radius * self.stretch, self.radius / self.stretch
        t = np.asarray(theta, float) - self.angle
        r = a * b / np.sqrt((b * np.cos(t)) ** 2 + (a * np.sin(t)) ** 2)
        return r * (1.0 + sum(amp * np.cos(k * (np.asarray(theta, float) - phase)) for k, amp, phase in self.harmonics))

    def inside(self, rows, cols):
        dr, dc = rows - self.center[0], cols - self.center[1]
        return np.hypot(dr, dc) <= self.radius_at(np.arctan2(dr, dc))

    def polygon(self, count=2048):
        """Closed polygon, count + 1 points (row, col), first == last."""
        theta = np.linspace(0.0, 2 * math.pi, count + 1)
        r = self.radius_at(theta)
        return np.column_stack([self.center[0] + r * np.sin(theta), self.center[1] + r * np.cos(theta)])

    def half_extent(self):
        line = self.polygon(720)
        return tuple(float(v) for v in np.abs(line - np.asarray(self.center)).max(axis=0))

    def moved(self, center):
        return dataclasses.replace(self, center=(float(center[0]), float(center[1])))

    def area_and_centroid(self, count=4096):
        """Exact for these smooth periodic outlines up to rounding (the trapezoid rule in theta):
        area = 1/2 int r^2, centroid offset = 1/(3 area) int r^3 (sin, cos)."""
        theta = np.arange(count) * (2 * math.pi / count)
        r = self.radius_at(theta)
        area = 0.5 * np.mean(r ** 2) * 2 * math.pi
        offset = np.array([np.mean(r ** 3 * np.sin(theta)), np.mean(r ** 3 * np.cos(theta))]) * 2 * math.pi / (3 * area)
        return float(area), (self.center[0] + float(offset[0]), self.center[1] + float(offset[1]))

    def distance_along(self, start, theta, step=0.25):
        """Distance from `start` (inside) to where the rays in directions theta first leave the
        outline: marched in steps of `step` px, then bisected to 1e-9 px."""
        start, theta = np.asarray(start, float), np.asarray(theta, float)
        direction = np.stack([np.sin(theta), np.cos(theta)])
        reach = math.hypot(*(start - self.center)) + 1.5 * self.radius * self.stretch + 2.0
        ts = np.arange(0.0, reach, step)
        rows = start[0] + ts[:, None] * direction[0]
        cols = start[1] + ts[:, None] * direction[1]
        out = ~self.inside(rows, cols)
        first = np.argmax(out, axis=0)
        if not out[first, np.arange(theta.size)].all():
            raise ValueError("a ray never leaves the outline")
        low, high = ts[first - 1], ts[first]
        for _ in range(40):
            mid = 0.5 * (low + high)
            leaves = ~self.inside(start[0] + mid * direction[0], start[1] + mid * direction[1])
            low, high = np.where(leaves, low, mid), np.where(leaves, mid, high)
        return 0.5 * (low + high)


RAYS = 360   # rays from the lumen's centroid for the thinnest and thickest wall


@dataclass
class Truth:
    """A ring's analytic truth. Figures: centroid of the filled outer (center) and inner
    (lumen_center) boundary, equal-area radii, thickness = outer_radius - inner_radius, and the
    least and largest of (distance to the outer - distance to the inner boundary) along RAYS rays
    from lumen_center at 0, 1, ... 359 degrees. Masks: pixels whose centres lie between (wall) or
    inside the inner boundary (lumen)."""
    outer: Outline
    inner: Outline
    wall: np.ndarray    # bool, frame shape
    lumen: np.ndarray   # bool, frame shape
    ring: Ring = None   # the ellipses of the round families
    center: tuple = None
    lumen_center: tuple = None
    outer_radius: float = None
    inner_radius: float = None
    thickness: float = None
    thickness_min: float = None
    thickness_max: float = None

    def __post_init__(self):
        outer_area, self.center = self.outer.area_and_centroid()
        inner_area, self.lumen_center = self.inner.area_and_centroid()
        self.outer_radius, self.inner_radius = math.sqrt(outer_area / math.pi), math.sqrt(inner_area / math.pi)
        self.thickness = self.outer_radius - self.inner_radius
        walls = self.wall_along_rays()
        self.thickness_min, self.thickness_max = float(walls.min()), float(walls.max())

    def wall_along_rays(self, rays=RAYS):
        theta = np.radians(np.arange(rays) * (360.0 / rays))
        return self.outer.distance_along(self.lumen_center, theta) - self.inner.distance_along(self.lumen_center, theta)

    @property
    def labels(self):
        """uint8: 0 background, 1 wall, 2 lumen."""
        return np.where(self.lumen, 2, np.where(self.wall, 1, 0)).astype(np.uint8)


@dataclass
class Case:
    name: str
    tags: dict          # family, noise, background, polarity, frame, radius, storage, shape, fade, border, click_offset, click_scale
    image: np.ndarray   # stored dtype
    truth: Truth
    click_center: tuple
    click_radius: float


@dataclass
class Sequence:
    name: str
    tags: dict
    frames: np.ndarray  # (frames, rows, cols), stored dtype
    rings: list         # Ring per frame
    click_center: tuple
    click_radius: float

    @property
    def centers(self):
        return np.array([ring.center for ring in self.rings])

    @property
    def outer_radius(self):
        return self.rings[0].outer_radius

    @property
    def inner_radius(self):
        return self.rings[0].inner_radius


@dataclass(frozen=True)
class Look:
    """How a phantom looks: background kind, ring polarity, grey levels (0..255), noise, storage
    and an optional faded sector (middle angle, width) in radians."""
    background: str
    polarity: str
    noise: float
    storage: str
    background_level: float
    lumen_level: float
    wall_level: float
    fade: tuple = None


def draw_look(rng, background, polarity, noise, storage, fade=False):
    base = rng.uniform(55, 80) if polarity == "bright" else rng.uniform(150, 180)
    sign = 1.0 if polarity == "bright" else -1.0
    # The lumen differs a little from the background, on either side, so only the wall stands out.
    lumen = base + rng.choice([-1.0, 1.0]) * rng.uniform(5, 18)
    wall = base + sign * rng.uniform(85, 110)
    sector = (rng.uniform(-math.pi, math.pi), math.radians(rng.uniform(60, 120))) if fade else None
    return Look(background, polarity, noise, storage, base, lumen, wall, sector)


def background_texture(shape, look, rng):
    """Still background: low-frequency sinusoids and blurred noise (smooth), or flat (speckle,
    whose grain is added per frame)."""
    texture = np.full(shape, look.background_level)
    if look.background == "speckle":
        return texture
    rows, cols = np.mgrid[:shape[0], :shape[1]].astype(float)
    for _ in range(3):
        wavelength, direction, phase = rng.uniform(80, 250), rng.uniform(0, math.pi), rng.uniform(0, 2 * math.pi)
        along = rows * math.sin(direction) + cols * math.cos(direction)
        texture += rng.uniform(3, 6) * np.sin(2 * math.pi * along / wavelength + phase)
    blotches = ndimage.gaussian_filter(rng.normal(size=shape), 6.0, mode="reflect")
    return texture + 4.0 * blotches / blotches.std()


def coverage(ring, shape):
    """Share of each pixel inside the outer and inside the inner ellipse (anti-aliased)."""
    half_r, half_c = ring.half_extent()
    r0, r1 = max(int(ring.center[0] - half_r) - 2, 0), min(int(ring.center[0] + half_r) + 3, shape[0])
    c0, c1 = max(int(ring.center[1] - half_c) - 2, 0), min(int(ring.center[1] + half_c) + 3, shape[1])
    offsets = (np.arange(SUPERSAMPLE) + 0.5) / SUPERSAMPLE - 0.5
    rows = (np.arange(r0, r1)[:, None] + offsets[None, :]).ravel()
    cols = (np.arange(c0, c1)[:, None] + offsets[None, :]).ravel()
    rr, cc = np.meshgrid(rows, cols, indexing="ij")
    box = (r1 - r0, SUPERSAMPLE, c1 - c0, SUPERSAMPLE)
    outer, inner = np.zeros(shape), np.zeros(shape)
    outer[r0:r1, c0:c1] = ring.inside(rr, cc, ring.outer_axes).reshape(box).mean(axis=(1, 3))
    inner[r0:r1, c0:c1] = ring.inside(rr, cc, ring.inner_axes).reshape(box).mean(axis=(1, 3))
    return outer, inner


def fade_factor(ring, shape, sector):
    """Share of the wall's contrast per pixel: 1, falling to FADE_FLOOR in the middle of the sector."""
    if sector is None:
        return 1.0
    middle, width = sector
    rows, cols = np.mgrid[:shape[0], :shape[1]].astype(float)
    angle = np.arctan2(rows - ring.center[0], cols - ring.center[1])
    offset = np.angle(np.exp(1j * (angle - middle)))
    dip = np.where(np.abs(offset) < width / 2, np.cos(math.pi * offset / width) ** 2, 0.0)
    return 1.0 - (1.0 - FADE_FLOOR) * dip


def render(ring, look, texture, rng, gain=1.0):
    """One frame on the 0..255 scale (float): the ring over the texture, blur, speckle, noise, gain."""
    outer, inner = coverage(ring, texture.shape)
    wall = texture + (look.wall_level - texture) * fade_factor(ring, texture.shape, look.fade)
    scene = texture * (1.0 - outer) + wall * (outer - inner) + look.lumen_level * inner
    scene = ndimage.gaussian_filter(scene, EDGE_BLUR, mode="reflect")
    if look.background == "speckle":
        grain = ndimage.gaussian_filter(rng.gamma(SPECKLE_SHAPE, 1.0 / SPECKLE_SHAPE, texture.shape),
                                        SPECKLE_BLUR, mode="reflect")
        scene *= grain / grain.mean()
    scene += rng.normal(0.0, look.noise, texture.shape)
    return np.clip(scene * gain, 0.0, 255.0)


def store(image, kind):
    """The 0..255 image in a storage kind; integer kinds use their full range."""
    if kind == "float":
        return image / 255.0
    if kind == "float32":
        return (image / 255.0).astype(np.float32)
    dtype = np.uint8 if kind == "uint8" else np.uint16
    return np.round(image * (STORAGE_MAX[kind] / 255.0)).astype(dtype)


def truth_of(ring, shape):
    rows, cols = np.mgrid[:shape[0], :shape[1]].astype(float)
    outer, inner = ring.inside(rows, cols, ring.outer_axes), ring.inside(rows, cols, ring.inner_axes)
    return Truth(ring_outline(ring, ring.outer_axes), ring_outline(ring, ring.inner_axes), outer & ~inner, inner, ring)


def ring_outline(ring, axes):
    return Outline(ring.center, math.sqrt(axes[0] * axes[1]), (), math.sqrt(axes[0] / axes[1]), ring.angle)


def draw_ring(rng, frame, radius, ellipse=False, near_border=False, margin=INTERIOR_MARGIN):
    """A ring of this equal-area outer radius, wall 4..12 px (below radius - 3), placed at random;
    near the border its outer edge is 3..10 px from one side of the frame."""
    thickness = rng.uniform(4.0, min(12.0, radius - 3.0 - 0.1))
    inner = radius - thickness
    stretch = math.sqrt(AXIS_RATIO) if ellipse else 1.0
    angle = rng.uniform(0, math.pi) if ellipse else 0.0
    ring = Ring((0.0, 0.0), (radius * stretch, radius / stretch), (inner * stretch, inner / stretch), angle)
    half = ring.half_extent()
    center = [rng.uniform(h + margin - 0.5, frame - 0.5 - h - margin) for h in half]
    if near_border:
        axis, gap = rng.integers(2), rng.uniform(3.0, 10.0)
        # Frame edges lie at -0.5 and frame - 0.5 in pixel-centre coordinates.
        center[axis] = -0.5 + gap + half[axis] if rng.random() < 0.5 else frame - 0.5 - gap - half[axis]
    return ring.moved(center)


def draw_click(rng, ring, offset, scale):
    direction = rng.uniform(0, 2 * math.pi)
    center = (ring.center[0] + offset * math.sin(direction), ring.center[1] + offset * math.cos(direction))
    return center, scale * ring.outer_radius


def single_frame_recipes():
    """The families: each fixes a few factors; the rest are drawn per case."""
    recipes = [dict(family="noise", noise=n, background=b, polarity=p, frame=256, radius=20.0,
                    storage="uint8", click=(0.0, 1.0))
               for n in NOISE_LEVELS for b in BACKGROUNDS for p in POLARITIES]
    recipes += [dict(family="size", frame=f, radius=r) for f in FRAME_SIZES for r in OUTER_RADII]
    recipes += [dict(family="border", radius=r, near_border=True) for r in OUTER_RADII for _ in range(2)]
    recipes += [dict(family="storage", storage=s) for s in STORAGE_KINDS for _ in range(3)]
    recipes += [dict(family="ellipse", ellipse=True) for _ in range(6)]
    recipes += [dict(family="fade", fade=True) for _ in range(6)]
    recipes += [dict(family="ellipse+fade", ellipse=True, fade=True) for _ in range(3)]
    recipes += [dict(family="click", click=(o, s)) for o in CLICK_OFFSETS for s in CLICK_SCALES]
    return recipes


def make_case(rng, index, recipe):
    pick = lambda key, options: recipe[key] if key in recipe else options[rng.integers(len(options))]
    frame, radius = pick("frame", FRAME_SIZES), pick("radius", OUTER_RADII)
    ellipse, fade, near_border = recipe.get("ellipse", False), recipe.get("fade", False), recipe.get("near_border", False)
    look = draw_look(rng, pick("background", BACKGROUNDS), pick("polarity", POLARITIES),
                     pick("noise", NOISE_LEVELS), pick("storage", STORAGE_KINDS), fade)
    offset, scale = recipe["click"] if "click" in recipe else (pick("click_offset", CLICK_OFFSETS),
                                                               pick("click_scale", CLICK_SCALES))
    ring = draw_ring(rng, frame, radius, ellipse, near_border)
    texture = background_texture((frame, frame), look, rng)
    image = store(render(ring, look, texture, rng), look.storage)
    click_center, click_radius = draw_click(rng, ring, offset, scale)
    tags = dict(family=recipe["family"], noise=look.noise, background=look.background, polarity=look.polarity,
                frame=frame, radius=radius, storage=look.storage, shape="ellipse" if ellipse else "circle",
                fade=fade, border=near_border, click_offset=offset, click_scale=scale)
    name = (f"{index:02d}-{recipe['family']}-{look.background}-{look.polarity}-n{look.noise:g}-{frame}-r{radius:g}"
            f"-{look.storage}{'-ellipse' if ellipse else ''}{'-fade' if fade else ''}{'-border' if near_border else ''}"
            f"-click{offset:g}x{scale:g}")
    return Case(name, tags, image, truth_of(ring, image.shape), click_center, click_radius)


def spread(items, count):
    """`count` items spread over the list (all of them when count is None or larger)."""
    if count is None or count >= len(items):
        return list(items)
    return [items[int(k * len(items) / count)] for k in range(count)]


def single_frame_cases(seed=0, count=None):
    """Single-frame cases, each from its own stream of the seed (so a subset draws the same frames)."""
    recipes = single_frame_recipes()
    chosen = spread(list(enumerate(recipes)), count)
    return [make_case(np.random.default_rng([seed, index]), index, recipe) for index, recipe in chosen]


SEQUENCE_RECIPES = (
    dict(motion="velocity", speed=0.5, storage="uint8"),
    dict(motion="velocity", speed=1.5, storage="uint8", background="speckle"),
    dict(motion="velocity", speed=3.0, storage="uint12"),
    dict(motion="walk", storage="uint8"),
    dict(motion="walk", storage="float"),
    dict(motion="velocity", speed=1.0, storage="uint16", gain=1.35),
    dict(motion="walk", storage="float", gain=0.65),
    dict(motion="still", storage="uint12", gain=1.35),
    dict(motion="velocity", speed=2.0, storage="uint16", ellipse=True),
    dict(motion="walk", storage="uint16", background="speckle"),
)


def motion_path(rng, recipe, count, low, high):
    """Ring centres per frame inside [low, high] on both axes: still, constant velocity, or a
    random walk with steps up to 3 px (reflected at the bounds)."""
    if recipe["motion"] == "velocity":
        direction = rng.uniform(0, 2 * math.pi)
        step = recipe["speed"] * np.array([math.sin(direction), math.cos(direction)])
        travel = step * (count - 1)
        start = np.array([rng.uniform(low - min(t, 0.0), high - max(t, 0.0)) for t in travel])
        return start + np.arange(count)[:, None] * step
    path = [rng.uniform(low, high, 2)]
    for _ in range(count - 1):
        length = 0.0 if recipe["motion"] == "still" else rng.uniform(0, 3.0)
        direction = rng.uniform(0, 2 * math.pi)
        nxt = path[-1] + length * np.array([math.sin(direction), math.cos(direction)])
        nxt = np.where(nxt < low, 2 * low - nxt, np.where(nxt > high, 2 * high - nxt, nxt))
        path.append(nxt)
    return np.array(path)


def make_sequence(rng, index, recipe, frame=256):
    count = int(rng.integers(10, 21))
    radius = OUTER_RADII[rng.integers(len(OUTER_RADII))]
    look = draw_look(rng, recipe.get("background", BACKGROUNDS[rng.integers(2)]), POLARITIES[rng.integers(2)],
                     NOISE_LEVELS[rng.integers(3)], recipe["storage"])
    ring = draw_ring(rng, frame, radius, recipe.get("ellipse", False))
    margin = max(ring.half_extent()) + INTERIOR_MARGIN
    centers = motion_path(rng, recipe, count, margin - 0.5, frame - 0.5 - margin)
    rings = [ring.moved(c) for c in centers]
    texture = background_texture((frame, frame), look, rng)
    gains = np.linspace(1.0, recipe.get("gain", 1.0), count)
    frames = np.stack([store(render(r, look, texture, rng, g), look.storage) for r, g in zip(rings, gains)])
    click_center, click_radius = draw_click(rng, rings[0], (0.0, 2.0)[rng.integers(2)], (0.8, 1.0, 1.2)[rng.integers(3)])
    tags = dict(motion=recipe["motion"], speed=recipe.get("speed", 0.0), gain=recipe.get("gain", 1.0),
                storage=look.storage, background=look.background, polarity=look.polarity, noise=look.noise,
                radius=radius, frames=count, shape="ellipse" if recipe.get("ellipse") else "circle")
    motion = f"v{recipe['speed']:g}" if recipe["motion"] == "velocity" else recipe["motion"]
    gain = f"-gain{recipe['gain']:g}" if "gain" in recipe else ""
    name = f"s{index}-{motion}{gain}-{look.storage}-{look.background}-{look.polarity}-r{radius:g}-{count}f"
    return Sequence(name, tags, frames, rings, click_center, click_radius)


def sequence_cases(seed=0, count=None):
    """Sequences of 10..20 frames; the background stays still while the ring moves."""
    chosen = spread(list(enumerate(SEQUENCE_RECIPES)), count)
    return [make_sequence(np.random.default_rng([seed, 1000 + index]), index, recipe) for index, recipe in chosen]


# ---- shaped families: rings as real images show them ----

FAMILIES = ("eccentric", "irregular", "neighbour", "shading", "blur", "speckle", "photon", "weak-lumen")
SHAPED_PER_FAMILY = 12
SHAPED_RADII = (12.0, 40.0)          # equal-area outer radius, drawn uniformly
SHAPED_STORAGE = ("uint8", "uint12", "uint16", "float32")
SHAPED_NOISE = (5.0, 15.0)           # Gaussian noise where the family has no noise model of its own
MIN_WALL = 2.0                       # px, the thinnest wall any family draws
HARMONICS = (2, 3, 4, 5)
POISSON_RANGE = 2.5                  # stored range in units of the brightest level's mean count


@dataclass(frozen=True)
class Optics:
    """What happens to a scene on its way to the sensor: Gaussian PSF sigma (px), shading
    (share of the light lost across the ring, direction in radians towards the bright side),
    multiplicative speckle (contrast = std / mean, grain sigma in px) and photon noise (mean count
    at the brightest level; None: Gaussian noise of the look instead)."""
    psf: float = EDGE_BLUR
    shading: tuple = None
    speckle: tuple = None
    counts: float = None


def share_inside(outline, shape):
    """Share of each pixel inside the outline (anti-aliased, SUPERSAMPLE^2 samples a pixel)."""
    half_r, half_c = outline.half_extent()
    r0, r1 = max(int(outline.center[0] - half_r) - 2, 0), min(int(outline.center[0] + half_r) + 3, shape[0])
    c0, c1 = max(int(outline.center[1] - half_c) - 2, 0), min(int(outline.center[1] + half_c) + 3, shape[1])
    share = np.zeros(shape)
    if r0 >= r1 or c0 >= c1:
        return share
    offsets = (np.arange(SUPERSAMPLE) + 0.5) / SUPERSAMPLE - 0.5
    rows = (np.arange(r0, r1)[:, None] + offsets[None, :]).ravel()
    cols = (np.arange(c0, c1)[:, None] + offsets[None, :]).ravel()
    rr, cc = np.meshgrid(rows, cols, indexing="ij")
    box = (r1 - r0, SUPERSAMPLE, c1 - c0, SUPERSAMPLE)
    share[r0:r1, c0:c1] = outline.inside(rr, cc).reshape(box).mean(axis=(1, 3))
    return share


def illumination(shape, center, radius, lost, direction):
    """Smooth shading rising towards `direction`: 1 at the ring's bright edge, 1 - lost at the far
    edge (2 * radius away), levelling off a ring's diameter further out (tanh) so that large frames
    do not go black or white."""
    rows, cols = np.mgrid[:shape[0], :shape[1]].astype(float)
    along = (rows - center[0]) * math.sin(direction) + (cols - center[1]) * math.cos(direction)
    reach = 2.0 * radius
    level = lambda x: reach * np.tanh(x / reach)  # noqa: E731
    rate = -math.log(1.0 - lost) / (level(radius) - level(-radius))
    return np.exp(rate * (level(along) - level(radius)))


def render_shaped(rings, look, texture, rng, optics, center, radius):
    """One frame on the 0..255 scale: rings (outer, inner, wall level, lumen level) over the
    texture, then shading, PSF, speckle, and photon or Gaussian noise."""
    scene = texture.copy()
    for outer, inner, wall, lumen in rings:
        o, i = share_inside(outer, scene.shape), share_inside(inner, scene.shape)
        scene = scene * (1.0 - o) + wall * (o - i) + lumen * i
    if optics.shading is not None:
        scene *= illumination(scene.shape, center, radius, *optics.shading)
        scene *= min(1.0, 235.0 / scene.max())  # the bright side stays below saturation
    scene = ndimage.gaussian_filter(scene, optics.psf, mode="reflect")
    if optics.speckle is not None:
        contrast, grain = optics.speckle
        field = ndimage.gaussian_filter(rng.exponential(1.0, scene.shape), grain, mode="reflect")
        scene *= np.maximum(1.0 + contrast * (field - field.mean()) / field.std(), 0.02)
    if optics.counts is not None:
        brightest = max(look.wall_level, look.background_level)
        counts = rng.poisson(scene * (optics.counts / brightest))
        scene = counts * (255.0 / (POISSON_RANGE * optics.counts))
    else:
        scene = scene + rng.normal(0.0, look.noise, scene.shape)
    return np.clip(scene, 0.0, 255.0)


def wall_thickness(rng, radius):
    return rng.uniform(4.0, min(12.0, radius - 4.0))


def random_harmonics(rng, total):
    """Two or three of HARMONICS whose relative amplitudes add up to `total`."""
    ks = rng.choice(HARMONICS, size=int(rng.integers(2, 4)), replace=False)
    amps = rng.dirichlet(np.ones(len(ks))) * total
    return tuple((int(k), float(a), float(rng.uniform(0, 2 * math.pi / k))) for k, a in zip(ks, amps))


def shaped_geometry(family, rng, radius):
    """The main ring's outlines about (0, 0), any neighbour as (outer, inner) about (0, 0) with
    its offset, the optics and the family's own parameter (name, value)."""
    origin = (0.0, 0.0)
    if family == "eccentric":
        ratio = rng.uniform(2.0, 4.0)
        # Walls t - d and t + d in the ratio, the thin one at least MIN_WALL.
        thickness = rng.uniform(max(4.0, MIN_WALL * (ratio + 1.0) / 2.0), min(12.0, radius - 4.0))
        shift, direction = thickness * (ratio - 1.0) / (ratio + 1.0), rng.uniform(0, 2 * math.pi)
        inner = Outline((shift * math.sin(direction), shift * math.cos(direction)), radius - thickness)
        return Outline(origin, radius), inner, None, Optics(), ("ratio", ratio)
    thickness = wall_thickness(rng, radius)
    if family == "irregular":
        outer_h, inner_h = random_harmonics(rng, rng.uniform(0.05, 0.10)), random_harmonics(rng, rng.uniform(0.0, 0.10))
        theta = np.linspace(0, 2 * math.pi, 1440, endpoint=False)
        for attempt in range(12):  # lobes may meet; flatten the inner outline, then both, until the wall holds
            outer, inner = Outline(origin, radius, outer_h), Outline(origin, radius - thickness, inner_h)
            if (outer.radius_at(theta) - inner.radius_at(theta)).min() >= MIN_WALL + 0.5:
                break
            inner_h = tuple((k, a / 2, p) for k, a, p in inner_h)
            if attempt >= 4:  # the outer lobes alone close the wall
                outer_h = tuple((k, a / 2, p) for k, a, p in outer_h)
        return outer, inner, None, Optics(), ("lobes", max(abs(a) for _, a, _ in outer_h) * 100)
    outer, inner = Outline(origin, radius), Outline(origin, radius - thickness)
    if family == "neighbour":
        other = max(10.0, radius * rng.uniform(0.6, 1.1))
        gap, direction = rng.uniform(0.0, 2.0), rng.uniform(0, 2 * math.pi)
        reach = radius + other + gap
        at = (reach * math.sin(direction), reach * math.cos(direction))
        pair = (Outline(at, other), Outline(at, other - rng.uniform(3.0, min(12.0, other - 3.0))))
        return outer, inner, pair, Optics(), ("gap", gap)
    if family == "shading":
        lost = rng.uniform(0.3, 0.6)
        return outer, inner, None, Optics(shading=(lost, rng.uniform(0, 2 * math.pi))), ("shading", lost)
    if family == "blur":
        sigma = rng.uniform(1.0, 2.0)
        return outer, inner, None, Optics(psf=sigma), ("psf", sigma)
    if family == "speckle":
        contrast = rng.uniform(0.2, 0.4)
        return outer, inner, None, Optics(speckle=(contrast, rng.uniform(0.8, 1.5))), ("speckle", contrast)
    if family == "photon":
        counts = rng.uniform(20.0, 50.0)
        return outer, inner, None, Optics(counts=counts), ("counts", counts)
    if family == "weak-lumen":
        return outer, inner, None, Optics(), ("lumen", rng.uniform(0.3, 0.5))
    raise ValueError(f"unknown family {family!r}; the families are {', '.join(FAMILIES)}")


def families():
    """The shaped families' names, for draw()."""
    return FAMILIES


def draw(family, seed, index):
    """Frame `index` of a shaped family, from its own stream of the seed."""
    if family not in FAMILIES:
        raise ValueError(f"unknown family {family!r}; the families are {', '.join(FAMILIES)}")
    rng = np.random.default_rng([seed, 5000 + FAMILIES.index(family), index])
    frame = FRAME_SIZES[rng.integers(len(FRAME_SIZES))]
    radius = rng.uniform(*SHAPED_RADII)
    storage = SHAPED_STORAGE[rng.integers(len(SHAPED_STORAGE))]
    polarity = POLARITIES[rng.integers(len(POLARITIES))]
    noise = 0.0 if family in ("speckle", "photon") else SHAPED_NOISE[rng.integers(len(SHAPED_NOISE))]
    offset, scale = CLICK_OFFSETS[rng.integers(len(CLICK_OFFSETS))], CLICK_SCALES[rng.integers(len(CLICK_SCALES))]
    outer, inner, pair, optics, (parameter, value) = shaped_geometry(family, rng, radius)

    # Place the ring (and its neighbour) inside the frame, a margin from every side.
    lines = [outer.polygon(720)] + ([pair[0].polygon(720)] if pair else [])
    low, high = np.min([p.min(axis=0) for p in lines], axis=0), np.max([p.max(axis=0) for p in lines], axis=0)
    while frame < FRAME_SIZES[-1] and (high - low).max() + 2 * INTERIOR_MARGIN > frame:
        frame *= 2
    at = [rng.uniform(INTERIOR_MARGIN - 0.5 - lo, max(frame - 0.5 - INTERIOR_MARGIN - hi, INTERIOR_MARGIN - 0.5 - lo))
          for lo, hi in zip(low, high)]
    move = lambda o: o.moved((o.center[0] + at[0], o.center[1] + at[1]))  # noqa: E731
    outer, inner = move(outer), move(inner)

    look = draw_look(rng, "smooth", polarity, noise, storage)
    if family == "weak-lumen":
        look = dataclasses.replace(look, lumen_level=look.wall_level - value * (look.wall_level - look.background_level))
    rings = [(outer, inner, look.wall_level, look.lumen_level)]
    if pair:
        wall = look.background_level + rng.uniform(0.85, 1.15) * (look.wall_level - look.background_level)
        rings.append((move(pair[0]), move(pair[1]), wall, look.lumen_level))
    texture = background_texture((frame, frame), look, rng)
    image = store(render_shaped(rings, look, texture, rng, optics, outer.center, radius), storage)

    rows, cols = np.mgrid[:frame, :frame].astype(float)
    inside_outer, inside_inner = outer.inside(rows, cols), inner.inside(rows, cols)
    truth = Truth(outer, inner, inside_outer & ~inside_inner, inside_inner)
    direction = rng.uniform(0, 2 * math.pi)
    click = (truth.center[0] + offset * math.sin(direction), truth.center[1] + offset * math.cos(direction))
    tags = dict(family=family, noise=noise, background="smooth", polarity=polarity, frame=frame,
                radius=round(truth.outer_radius, 1), storage=storage,
                shape="circle" if family not in ("eccentric", "irregular") else family, fade=False, border=False,
                click_offset=offset, click_scale=scale, parameter=parameter, value=value)
    name = (f"{family}-{index:02d}-{polarity}-n{noise:g}-{frame}-r{truth.outer_radius:.1f}-{storage}"
            f"-{parameter}{value:.2f}-click{offset:g}x{scale:g}")
    return Case(name, tags, image, truth, click, scale * truth.outer_radius)


def shaped_cases(seed=0, per_family=SHAPED_PER_FAMILY):
    """per_family frames of every shaped family."""
    return [draw(family, seed, index) for family in FAMILIES for index in range(per_family)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0)
    seed = parser.parse_args().seed
    for case in single_frame_cases(seed):
        t = case.truth.ring
        print(f"{case.name:<80} centre ({t.center[0]:6.1f}, {t.center[1]:6.1f})  R {t.outer_radius:5.1f}"
              f"  wall {t.thickness:4.1f}  {case.image.dtype}")
    for seq in sequence_cases(seed):
        print(f"{seq.name:<80} {seq.frames.shape} {seq.frames.dtype}")
    for case in shaped_cases(seed):
        t = case.truth
        print(f"{case.name:<80} centre ({t.center[0]:6.1f}, {t.center[1]:6.1f})  R {t.outer_radius:5.1f}"
              f"  wall {t.thickness:4.1f} ({t.thickness_min:4.1f}..{t.thickness_max:4.1f})  {case.image.dtype}")


if __name__ == "__main__":
    main()
