// Page-side checks of the Build list's result tables, shared by the scenarios on the mock
// bridge and on the real back end. Each runs in the page (page.evaluate(fn, arg)).

/** Scrolls the body to the given share of its height (0: the top, 1: the end). */
export function scrollBody(share) {
  const body = document.querySelector('.buildlist .body');
  body.scrollTop = share * (body.scrollHeight - body.clientHeight);
}

/** The width of every header cell of both tables, in px, by table. */
export function headerWidths() {
  const widths = (sel) => [...document.querySelectorAll(`${sel} thead th`)].map((th) => th.getBoundingClientRect().width);
  return { intermediates: widths('.buildlist table.intermediates'), raw: widths('.buildlist .raw-section table') };
}

/**
 * Scrolls the body from top to bottom, a view at a time, and reads every drawn row of
 * both tables: the cells that do not show their whole text (but an Ingredients text cut
 * at `cap` px with its whole text as the cell's tooltip), how many distinct Ingredients texts are cut,
 * the width of the widest Ingredients text, and how the body scrolls sideways (`bar`: the room its sideways
 * scrollbar takes).
 */
export async function cutCells({ cap }) {
  const body = document.querySelector('.buildlist .body');
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const problems = new Set();
  let rows = 0;
  const cut = new Set();
  let widest = 0;
  for (let top = 0; ; top += body.clientHeight) {
    body.scrollTop = top;
    await frame();
    for (const table of body.querySelectorAll('table')) {
      const heads = [...table.querySelectorAll('thead th')].map((th) => th.textContent);
      for (const tr of table.querySelectorAll('tbody tr:not(.spacer)')) {
        rows++;
        tr.querySelectorAll('td').forEach((td, i) => {
          if (heads[i] === 'Ingredients') {
            const span = td.firstElementChild;
            widest = Math.max(widest, span.scrollWidth);
            if (span.scrollWidth <= span.clientWidth) return;
            cut.add(span.textContent);
            const room = span.getBoundingClientRect().width;
            if (Math.abs(room - cap) > 0.5 || td.title !== span.textContent) {
              problems.add(`Ingredients "${span.textContent}" cut at ${room} px, tooltip "${td.title}"`);
            }
          } else if (td.scrollWidth > td.clientWidth) {
            problems.add(`${heads[i]} "${td.textContent.trim()}" (${td.scrollWidth} px in ${td.clientWidth})`);
          }
        });
      }
    }
    if (top + body.clientHeight >= body.scrollHeight) break;
  }
  body.scrollTop = 0;
  await frame();
  return {
    problems: [...problems],
    rows,
    cut: cut.size,
    widest,
    overflows: body.scrollWidth > body.clientWidth,
    bar: body.offsetHeight - body.clientHeight,
  };
}

/** Scrolls the body sideways to its end: how far the last header cell ends past the body's view (px). */
export function lastColumnPast() {
  const body = document.querySelector('.buildlist .body');
  body.scrollLeft = body.scrollWidth;
  const last = [...document.querySelectorAll('.buildlist table.intermediates thead th')].at(-1);
  const b = body.getBoundingClientRect();
  const past = last.getBoundingClientRect().right - (b.left + body.clientLeft + body.clientWidth);
  body.scrollLeft = 0;
  return past;
}
