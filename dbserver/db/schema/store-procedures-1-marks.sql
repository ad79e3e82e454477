/* Store database procedures: versions, generators and the change marks that
   client connections leave on object rows for the synchronizator. */

set term ^ ;

create procedure GET_DATABASE_VERSION
returns (VERSION_OF_TABLES integer, VERSION_OF_PROCEDURES integer)
as
declare variable tables_text T_DB_VERSION;
declare variable procedures_text T_DB_VERSION;
begin
  select first 1 VERSION_OF_TABLES, VERSION_OF_PROCEDURES from INFO
    into :tables_text, :procedures_text;
  if (tables_text is null or procedures_text is null) then
    exception EX_UNEXPECTED;
  VERSION_OF_TABLES = cast(tables_text as integer);
  VERSION_OF_PROCEDURES = cast(procedures_text as integer);
end^

create procedure GET_NEXT_OBJECT_VERSION
returns (NEXT_VERSION T_OBJECT_VERSION_ID)
as
begin
  NEXT_VERSION = gen_id(GEN_OBJECT_VERSION, 1);
end^

create procedure HIGHEST_ACTUAL_VERSION
returns (HIGHEST_VERSION T_OBJECT_VERSION_ID)
as
begin
  HIGHEST_VERSION = gen_id(GEN_OBJECT_VERSION, 0);
end^

/* VERSION_COUNT fresh numbers of GEN_OBJECT_NUMBER, one a row. */
create procedure GET_ROW_IDS (VERSION_COUNT integer)
returns (NEXT_VERSION T_OBJECT_VERSION_ID)
as
declare variable remaining integer;
begin
  remaining = coalesce(VERSION_COUNT, 0);
  while (remaining > 0) do
  begin
    NEXT_VERSION = gen_id(GEN_OBJECT_NUMBER, 1);
    suspend;
    remaining = remaining - 1;
  end
end^

/* A change mark is the low half of a generator value; 0 means "nothing
   pending", so a value whose low half is 0 is skipped. */
create procedure GET_NEXT_HAS_MOVED
returns (NEXT_HAS_MOVED integer)
as
begin
  NEXT_HAS_MOVED = LOWER_PART(gen_id(GEN_MOVE_ID, 1));
  while (NEXT_HAS_MOVED = 0) do
    NEXT_HAS_MOVED = LOWER_PART(gen_id(GEN_MOVE_ID, 1));
end^

create procedure GET_NEXT_PROPS_CHANGED
returns (NEXT_PROPS_CHANGED integer)
as
begin
  NEXT_PROPS_CHANGED = LOWER_PART(gen_id(GEN_CHANGE_ID, 1));
  while (NEXT_PROPS_CHANGED = 0) do
    NEXT_PROPS_CHANGED = LOWER_PART(gen_id(GEN_CHANGE_ID, 1));
end^

/* Stores and folders are written in place; every other object is edited in
   a shadow version that a save makes visible. */
create procedure OBJECT_IS_TRANSACTIONAL (OBJECT_TYPE T_OBJECT_TYPE)
returns (IS_TRANSACTIONAL T_BOOLEAN)
as
begin
  IS_TRANSACTIONAL = iif(OBJECT_TYPE in ('st', 'fo'), 'F', 'T');
end^

/* The combined change value of a version, 0 for a version that does not
   exist. Table queries read it as a scalar subquery. */
create procedure COMPUTED_GET_OBJECT_CHANGED (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (VAL bigint)
as
begin
  VAL = null;
  select CHANGES_COMBINE(PROPS_CHANGED, HAS_MOVED, IS_NEW, NESTED_CHANGED) from OBJECT
    where OBJECT_VERSION = :OBJECT_VERSION
    into :VAL;
  VAL = coalesce(VAL, 0);
  suspend;
end^

create procedure MARK_OBJECT_PROPERTY_CHANGED (
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  RETURN_CHANGED_VAL T_BOOLEAN)
returns (OBJECT_CHANGED_VAL bigint)
as
declare variable mark integer;
begin
  if (current_role = 'CLIENT') then
  begin
    execute procedure GET_NEXT_PROPS_CHANGED returning_values :mark;
    update OBJECT set PROPS_CHANGED = :mark where OBJECT_VERSION = :OBJECT_VERSION;
  end
  if (RETURN_CHANGED_VAL = 'T') then
    select VAL from COMPUTED_GET_OBJECT_CHANGED(:OBJECT_VERSION) into :OBJECT_CHANGED_VAL;
end^

create procedure MARK_OBJECT_MOVED (OBJECT_VERSION T_OBJECT_VERSION_ID)
as
declare variable mark integer;
begin
  if (current_role = 'CLIENT') then
  begin
    execute procedure GET_NEXT_HAS_MOVED returning_values :mark;
    update OBJECT set HAS_MOVED = :mark where OBJECT_VERSION = :OBJECT_VERSION;
  end
end^

create procedure MARK_CHILDREN_CHANGED (OBJECT_VERSION T_OBJECT_VERSION_ID)
returns (NEW_OBJECT_CHANGED_VAL bigint)
as
begin
  if (current_role = 'CLIENT') then
    update OBJECT set NESTED_CHANGED = 'T' where OBJECT_VERSION = :OBJECT_VERSION;
  select VAL from COMPUTED_GET_OBJECT_CHANGED(:OBJECT_VERSION) into :NEW_OBJECT_CHANGED_VAL;
end^

set term ; ^
